#!/usr/bin/env python3
"""What the last ctest run in each build folder ran, from its Testing/Temporary/LastTest.log: per folder
the GoogleTest cases and the pytest cases that passed, failed and skipped, and over all folders the five
entries that took longest, so that the next slowdown shows where it starts (scripts/test prints it last).

usage: scripts/test_summary.py [--since EPOCH_SECONDS] BUILD_DIR...

  --since   leave out a folder whose last run is older (one that a failed check did not reach this time)"""
import re
import sys
from pathlib import Path

ENTRY = re.compile(r"^\d+/\d+ Test: (?P<name>[^\n]+)\n(?P<body>.*?)^Test time = +(?P<seconds>[\d.]+) sec$\n-+\n"
                   r"^Test (?P<verdict>\w+)", re.M | re.S)
PYTEST_COUNT = re.compile(r"(\d+) (passed|failed|skipped|xfailed|xpassed|errors?)\b")
PYTEST_SUMMARY = re.compile(r"^=*\s*(\d+ (passed|failed|skipped|error).*) in [\d.]+s\b.*$", re.M)


def entries(build, since):
    log = Path(build) / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file() or log.stat().st_mtime < since:
        return None
    return [(m["name"], float(m["seconds"]), m["verdict"], m["body"]) for m in ENTRY.finditer(log.read_text())]


def tally(found):
    """Counts of GoogleTest and pytest cases by outcome."""
    gtest = {"passed": 0, "failed": 0, "skipped": 0}
    pytest = {"passed": 0, "failed": 0, "skipped": 0}
    for name, _, verdict, body in found:
        if name.startswith("python."):
            summary = PYTEST_SUMMARY.findall(body)
            line = summary[-1][0] if summary else ""
            for count, kind in PYTEST_COUNT.findall(line):
                kind = {"xfailed": "skipped", "xpassed": "passed", "error": "failed", "errors": "failed"}.get(kind, kind)
                pytest[kind] += int(count)
            if not verdict.startswith("Pass") and "failed" not in line and "error" not in line:
                # The file ended without pytest's verdict on a failure: a timeout or a crash.
                pytest["failed"] += 1
        elif not verdict.startswith("Pass"):
            gtest["failed"] += 1
        elif "[  SKIPPED ]" in body:
            gtest["skipped"] += 1
        else:
            gtest["passed"] += 1
    return gtest, pytest


def shown(counts):
    return ", ".join("%d %s" % (n, kind) for kind, n in counts.items() if n or kind == "passed")


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv else 2
    since = 0
    if argv[0] == "--since" and len(argv) > 1:
        since = float(argv[1])
        argv = argv[2:]
    slowest = []
    print("tests run, by build folder:")
    for build in argv:
        found = entries(build, since)
        if found is None:
            continue
        gtest, pytest = tally(found)
        print("  %-12s %3d ctest entries; GoogleTest cases: %s; pytest cases: %s"
              % (build, len(found), shown(gtest), shown(pytest)))
        slowest += [(seconds, "%s/%s" % (build, name)) for name, seconds, _, _ in found]
    print("the five slowest tests:")
    for seconds, name in sorted(slowest, reverse=True)[:5]:
        print("  %7.1f s  %s" % (seconds, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
