#!/usr/bin/env python3
"""Fails when library code calls a function of a higher layer by name.

    check_layering_calls.py SYMBOLS_FILE OBJECTS

OBJECTS are the library's object files (one argument, ';'-separated, or
several).  A function defined in a folder on the caller's layer or above may
be called only when it is exported (listed in SYMBOLS_FILE) or is one of the
life-cycle services below.  The folders and layers are those of
check_layering.py; the services are the list of docs/ARCHITECTURE.md.
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import LAYERS  # noqa: E402

# Declared in core/handle.h, defined above it.
SERVICES = {
    "_TIFFSetDefaultCodecMethods",
    "TIFFSetupDefaultDirectory",
    "_TIFFFreeFieldRegistry",
    "_TIFFResetDirectoryMaps",
    "_TIFFLoadStrileArrays",
}


def folder_of(obj):
    # .../quarvel_objects.dir/<folder>/<unit>.cpp.o
    return "src/" + os.path.basename(os.path.dirname(obj))


def symbols(obj):
    out = subprocess.run(["nm", "-C", obj], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        if line.lstrip().startswith("U "):
            undefined.add(line.strip()[2:])
            continue
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "TWDBRV":
            defined.add(parts[2])
    return defined, undefined


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        exported = {line.split("@")[0].strip() for line in f if line.strip()}
    objects = [o for arg in sys.argv[2:] for o in arg.split(";") if o]
    definer = {}
    uses = {}
    for obj in objects:
        folder = folder_of(obj)
        if folder not in LAYERS:
            print(f"{obj}: folder has no layer")
            return 1
        defined, undefined = symbols(obj)
        for name in defined:
            definer.setdefault(name, set()).add(folder)
        uses[obj] = undefined
    violations = []
    for obj in sorted(uses):
        own = folder_of(obj)
        for name in sorted(uses[obj]):
            folders = definer.get(name, set())
            if not folders or own in folders:
                continue
            target = sorted(folders)[0]
            if LAYERS[target] < LAYERS[own]:
                continue
            bare = name.split("(")[0]
            if bare in exported or bare in SERVICES:
                continue
            unit = own + "/" + os.path.basename(obj).split(".")[0]
            violations.append(f"{unit} calls {name}, defined in {target}/ (layer {LAYERS[target]})")
    for v in violations:
        print(v)
    if violations:
        print(f"{len(violations)} upward calls")
        return 1
    print(f"no upward calls outside the {len(SERVICES)} services")
    return 0


if __name__ == "__main__":
    sys.exit(main())
