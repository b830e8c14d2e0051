"""The module's own leaks in a leak report of valgrind's memcheck or of
LeakSanitizer.

    python tools/leaks.py LOG

The interpreter does not free everything at exit, and numpy and pandas leak
a few objects when they are imported, so a leak report is never empty. Here a
leak counts as the module's when its allocation stack passes through the
module's shared object: an object that the module made, or that code it
called made, and that nobody freed. Every other leak is the interpreter's or
another extension's own, and only counted. For this to hold, the workload
imports pandas and the companion modules before the module (tools/callloops.py
does), so that their import-time leaks do not happen inside the module's
initialisation.

Prints each leak of the module and one JSON line of figures; exits 1 if the
module leaked, and 2 if the log holds no leak report at all: with pandas
imported there are always leaks to report, so leak checking did not run, or
the run died before it.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

MODULE = "orvane_data/coerce."

# valgrind: "==123== 53 bytes in 1 blocks are definitely lost in loss record 4 of 9",
# its stack on the following "==123==    at/by" lines.
VALGRIND_RECORD = re.compile(r"^==\d+== [\d,]+ (?:\([\d,]+ direct, [\d,]+ indirect\) )?bytes in [\d,]+ blocks "
                             r"are (definitely|indirectly) lost")
VALGRIND_FRAME = re.compile(r"^==\d+==    (?:at|by) ")
VALGRIND_DONE = re.compile(r"^==\d+== (LEAK SUMMARY:|All heap blocks were freed)")
# LeakSanitizer: "Direct leak of 53 byte(s) in 1 object(s) allocated from:",
# its stack on the following "    #N 0x..." lines.
LSAN_RECORD = re.compile(r"^(Direct|Indirect) leak of \d+ byte\(s\) in \d+ object\(s\) allocated from:")
LSAN_FRAME = re.compile(r"^\s+#\d+ ")
LSAN_DONE = re.compile(r"^==\d+==ERROR: LeakSanitizer: detected memory leaks")


def records(lines):
    """(header, stack lines) of every leak record, and whether a leak report was seen."""
    found, reported = [], False
    header, stack = None, []
    for line in lines:
        if VALGRIND_DONE.search(line) or LSAN_DONE.search(line):
            reported = True
        if VALGRIND_RECORD.search(line) or LSAN_RECORD.search(line):
            if header:
                found.append((header, stack))
            header, stack = line.strip(), []
        elif header and (VALGRIND_FRAME.search(line) or LSAN_FRAME.search(line)):
            stack.append(line.strip())
        elif header:
            found.append((header, stack))
            header, stack = None, []
    if header:
        found.append((header, stack))
    return found, reported


def main(path):
    text = Path(path).read_text(errors="replace")
    found, reported = records(text.splitlines())
    ours = [(header, stack) for header, stack in found if any(MODULE in frame for frame in stack)]
    for header, stack in ours:
        print(header)
        for frame in stack:
            print("    " + frame)
    figures = {"leak_records": len(found), "module_leak_records": len(ours), "reported": reported}
    print(json.dumps(figures))
    if not reported:
        return 2
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
