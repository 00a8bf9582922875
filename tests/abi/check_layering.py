#!/usr/bin/env python3
"""Fails when a source file includes a header that its layer may not see.

    check_layering.py ROOT

Scans ROOT/src, ROOT/tools and ROOT/examples.  The tables below are the
layering rule of docs/ARCHITECTURE.md; change them only together with it.
"""
import os
import re
import sys

# Folder -> layer, bottom to top.  A file may include its own folder's
# headers and those of folders on a lower layer; folders on one layer never
# include each other.
LAYERS = {
    "src/core": 1,
    "src/tags": 2,
    "src/data": 3,
    "src/directory": 4,
    "src/codecs": 4,
    "src/rgba": 5,
    "src/print": 5,
    "src/stream": 6,
    "tools": 6,
    "examples": 6,
}

# The public headers (include/) and the layer they belong to: quarvel.h is
# below everything.
PUBLIC = {"quarvel.h": 0, "quarvelstream.h": 6}

# Folders that see the public headers only (besides their own files).
PUBLIC_ONLY = {"src/stream", "tools", "examples"}

# (including file, included header) pairs allowed against the rule.  Every
# entry must still be in use.
EXCEPTIONS = {
    # The handle embeds the directory record; the header holds records only.
    ("src/core/handle.h", "tags/dir_records.h"),
}

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(rel):
    for folder in LAYERS:
        if rel.startswith(folder + "/"):
            return folder
    return None


def check_include(root, rel, header):
    """None when rel may include header, else the reason it may not."""
    own = folder_of(rel)
    if (rel, header) in EXCEPTIONS:
        return None
    if header in PUBLIC:
        if PUBLIC[header] < LAYERS[own] or own in PUBLIC_ONLY:
            return None
        return f'public header "{header}" belongs to layer {PUBLIC[header]}'
    # A header beside the including file.
    if "/" not in header and os.path.isfile(os.path.join(root, os.path.dirname(rel), header)):
        return None
    target = folder_of("src/" + header)
    if target is None:
        return f'"{header}" is no header of a known folder'
    if target == own:
        return None
    if own in PUBLIC_ONLY:
        return f"{own}/ may include public headers only"
    if LAYERS[target] >= LAYERS[own]:
        return f"{target}/ (layer {LAYERS[target]}) is not below {own}/ (layer {LAYERS[own]})"
    return None


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    violations = []
    used = set()
    for top in ("src", "tools", "examples"):
        for dirpath, _, names in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if folder_of(rel) is None:
                    violations.append(f"{rel}: folder has no layer; add it to LAYERS")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header = m.group(1)
                        if (rel, header) in EXCEPTIONS:
                            used.add((rel, header))
                        reason = check_include(root, rel, header)
                        if reason:
                            violations.append(f'{rel}:{number}: includes "{header}": {reason}')
    for rel, header in sorted(EXCEPTIONS - used):
        violations.append(f'{rel}: the exception for "{header}" is no longer used; remove it')
    for v in violations:
        print(v)
    if violations:
        print(f"{len(violations)} layering violations")
        return 1
    print("layering respected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
