"""Reads the sanitizer logs of one run and decides whether it was clean.

Usage: python tests/sanitizer/report.py LOG_DIR

The run is clean when no log holds an AddressSanitizer or
UndefinedBehaviorSanitizer error report and no leak that LeakSanitizer still
reports (after tests/sanitizer/lsan.supp) has a frame in velmora's extension
modules, in its engine library or in the SuiteSparse libraries whose objects
velmora owns. Other leaks that escaped the suppressions are listed but do not
fail the run: they belong to the interpreter, jaxlib or a tool a test
started, not to velmora.
Exit status 0 when clean, 1 otherwise.
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

SOURCE_ROOT = str(Path(__file__).resolve().parents[2] / "src") + "/"

# A frame in any of these makes a leak the module's: velmora's modules and
# engine library (by file when unsymbolized, by function or source file when
# symbolized), and
# CHOLMOD/KLU with the libraries they allocate through, whose every object
# is owned by a velmora record.
OWNED_MODULES = re.compile(
    r"velmora_cpp|libvelmora_engine|velmora/_native|velmora::|" + re.escape(SOURCE_ROOT)
    + r"|libcholmod|libklu|libamd|libcamd|libcolamd|libccolamd|libbtf|libsuitesparseconfig"
)
ERROR_LINE = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")
SUPPRESSION_LINE = re.compile(r"^\s*(\d+)\s+(\d+)\s+(\S+)\s*$")


def leak_records(text: str):
    """(kind, bytes, frames) for every leak LeakSanitizer reported."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = LEAK_HEADER.match(lines[i])
        if not m:
            i += 1
            continue
        frames = []
        i += 1
        while i < len(lines) and lines[i].startswith("    #"):
            frames.append(lines[i].strip())
            i += 1
        yield m.group(1), int(m.group(2)), frames


def main(log_dir: str) -> int:
    logs = sorted(Path(log_dir).glob("*"))
    errors: list[tuple[str, str]] = []
    owned: list[tuple[str, str, int, list[str]]] = []
    foreign = Counter()
    suppressed = Counter()
    for log in logs:
        text = log.read_text(errors="replace")
        for line in text.splitlines():
            if ERROR_LINE.search(line) and "LeakSanitizer" not in line:
                errors.append((log.name, line.strip()))
        for kind, size, frames in leak_records(text):
            if any(OWNED_MODULES.search(f) for f in frames):
                owned.append((log.name, kind, size, frames))
            else:
                top = next((f for f in frames[1:] if "libasan" not in f), frames[-1] if frames else "?")
                foreign[re.sub(r"^#\d+ 0x[0-9a-f]+ ", "", top)] += size
        in_suppressions = False
        for line in text.splitlines():
            if line.startswith("Suppressions used:"):
                in_suppressions = True
                continue
            if in_suppressions:
                m = SUPPRESSION_LINE.match(line)
                if m:
                    suppressed[m.group(3)] += int(m.group(2))
                elif line.strip() and not line.strip().startswith("count"):
                    in_suppressions = False

    print(f"sanitizer report: {len(logs)} log file(s) in {log_dir}")
    print(f"  error reports (ASan/UBSan): {len(errors)}")
    for name, line in errors[:20]:
        print(f"    {name}: {line}")
    print(f"  leaks attributed to velmora (modules, engine library, CHOLMOD/KLU objects): {len(owned)}")
    for name, kind, size, frames in owned[:20]:
        print(f"    {name}: {kind} leak of {size} byte(s)")
        for f in frames[:12]:
            print(f"      {f[:240]}")
    print(f"  leaks suppressed (interpreter, jaxlib, numpy, OpenBLAS, tools): "
          f"{sum(suppressed.values())} byte(s)")
    for pattern, size in suppressed.most_common():
        print(f"    {size:>10} byte(s)  {pattern}")
    print(f"  other leaks, not attributed to the module: {sum(foreign.values())} byte(s)")
    for frame, size in foreign.most_common(15):
        print(f"    {size:>10} byte(s)  {frame}")
    clean = not errors and not owned
    print("sanitizer report: " + ("clean" if clean else "NOT CLEAN"))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/asan-logs"))
