"""The checks of a test script: each one counted, each failure printed as it
happens, and the closing line "N passed, N failed" with the exit status."""

import sys

failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print("FAILED:", what)


def finish():
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)
