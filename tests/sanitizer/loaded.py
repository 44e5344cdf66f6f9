"""Fails unless Python loads velmora's instrumented build from SITE.

Usage: python tests/sanitizer/loaded.py SITE

Both extension modules and the engine library they share must come from
SITE, not from an ordinary or editable install; a sanitizer run against the
wrong build would pass while checking nothing.
"""

import sys

import velmora_cpp
from velmora import _native

site = sys.argv[1]
engine = {line.split()[-1] for line in open("/proc/self/maps") if "libvelmora_engine" in line}
loaded = sorted({velmora_cpp.__file__, _native.__file__} | engine)
foreign = [path for path in loaded if not path.startswith(site + "/")]
if foreign or not engine:
    sys.exit("sanitizer: the instrumented build is not what Python loads: " + ", ".join(foreign or loaded))
print("sanitizer: loading " + ", ".join(loaded))
