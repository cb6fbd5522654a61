#!/usr/bin/python3
"""Looks for traces of a test hook in a program file: the automation hook's environment variable,
its script source name and the names of its code (symbols, debug information, file names), and
the guards through which a test program steps into the platform layer.

    hook_traces.py --expect absent|present PROGRAM

With "absent" it fails when any trace is there (the program users run); with "present" it fails
when none is (a test build, or a test program, which shows that the search can see a hook).
"""

import argparse
import sys

TRACES = (
    b"ONDREL_TEST_DRIVER",   # the variable that switches the hook on
    b"ondrel-test-driver",   # the source name of the scripts it runs
    b"start_test_driver",    # its entry point
    b"TestDriver",           # its class
    b"test_driver.cpp",      # its source file, in debug information and assertions
    b"ScopedSeam",           # the guards that fail file operations and replace random bytes
)


def traces_in(data):
    return [t.decode() for t in TRACES if t in data]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", choices=("absent", "present"), required=True)
    parser.add_argument("program")
    args = parser.parse_args()
    with open(args.program, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x7fELF"):
        print(f"{args.program} is not a program file", file=sys.stderr)
        return 1
    found = traces_in(data)
    if args.expect == "absent" and found:
        print(f"{args.program} holds a test hook: {', '.join(found)}", file=sys.stderr)
        return 1
    if args.expect == "present" and not found:
        print(f"{args.program} holds no trace of a test hook", file=sys.stderr)
        return 1
    print(f"{args.program}: hook traces {found or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
