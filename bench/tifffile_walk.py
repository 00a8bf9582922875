"""Times tifffile's walk of every directory of a TIFF file.

Usage: /usr/bin/python3 tifffile_walk.py FILE [REPEATS]

Opens FILE with tifffile.TiffFile, visits every page and reads the value of
every tag, REPEATS times (default 3).  Prints one line:
    <directories> <best wall seconds> <best CPU seconds>
for one whole walk.  Interpreter start-up and the import are outside the
timed region.
"""

import sys
import time

import tifffile


def walk(path):
    pages = 0
    with tifffile.TiffFile(path) as tif:
        for page in tif.pages:
            for tag in page.tags:
                tag.value
            pages += 1
    return pages


def main():
    path = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    best_wall = best_cpu = float("inf")
    pages = 0
    for _ in range(repeats):
        wall = time.perf_counter()
        cpu = time.process_time()
        pages = walk(path)
        best_cpu = min(best_cpu, time.process_time() - cpu)
        best_wall = min(best_wall, time.perf_counter() - wall)
    print(pages, repr(best_wall), repr(best_cpu))


if __name__ == "__main__":
    main()
