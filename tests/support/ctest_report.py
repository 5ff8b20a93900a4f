#!/usr/bin/env python3
"""What ./run reads from CTest.

  ctest_report.py results JUNIT
      one line per test of CTest's JUnit file (ctest --output-junit), tab
      separated: STATUS NAME SECONDS REASON, STATUS one of passed, failed,
      skipped (the test said it could not run: SKIP_RETURN_CODE or
      SKIP_REGULAR_EXPRESSION) and case-skipped (a case GoogleTest skipped
      inside a test that passed, named TEST / CASE). A test CTest did not
      start (a fixture it needs failed, its program is missing) is failed.
      REASON: why it was skipped or did not run, in one line.

  ctest -N --show-only=json-v1 ... | ctest_report.py targets BUILD_DIR
      the build targets that the listed tests run, one a line: each test's
      program, or for a test that runs a script, the programs of BUILD_DIR
      its REQUIRED_FILES property names; "all" when a script names none
      (it may need any of them).
"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ET


def one_line(text, limit=200):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def skip_reason(output):
    """Why a test skipped, from what it printed."""
    lines = [l.rstrip() for l in output.splitlines()]
    for i, line in enumerate(lines):
        # GoogleTest: "FILE:LINE: Skipped" and the message on the next lines.
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return one_line(lines[i + 1])
    for line in lines:
        m = re.search(r"\bSKIPPED:\s*(.+)", line)
        if m:
            return one_line(m.group(1))
    lines = [l for l in lines if l.strip()]
    return one_line(lines[-1]) if lines else "(it printed nothing)"


def failure_reason(output, seconds):
    """Where and why a test failed, from what it printed."""
    lines = [l.rstrip() for l in output.splitlines() if l.strip()]
    for i, line in enumerate(lines):
        # GoogleTest: "FILE:LINE: Failure", then what was expected.
        if line.endswith(": Failure"):
            where = os.path.basename(line[: -len(": Failure")])
            return one_line(where + ": " + " ".join(lines[i + 1 : i + 6]))
    # A script ends with its verdict.
    if not lines:
        return f"printed nothing (timed out or killed? it ran {seconds:.0f} s)"
    return one_line(lines[-1])


def skipped_cases(output):
    """(case, reason) of each case GoogleTest skipped in a program's run."""
    out = []
    lines = output.splitlines()
    reason = ""
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped") and i + 1 < len(lines):
            reason = one_line(lines[i + 1])
        m = re.match(r"\[  SKIPPED \] (\S+) \(\d+ ms\)$", line.rstrip())
        if m:
            out.append((m.group(1), reason or "(no reason given)"))
            reason = ""
    return out


def results(path):
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        seconds = float(case.get("time") or 0)
        status = case.get("status", "")
        output = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        if status == "run":
            print(f"passed\t{name}\t{seconds:.1f}\t")
            for case_name, reason in skipped_cases(output):
                print(f"case-skipped\t{name} / {case_name}\t0\t{reason}")
        elif status == "notrun" and skipped is not None and \
                (skipped.get("message") or "").startswith("SKIP_"):
            print(f"skipped\t{name}\t{seconds:.1f}\t{skip_reason(output)}")
        elif status == "notrun":
            why = (skipped.get("message") if skipped is not None else "") or "not run"
            if output.strip() and not output.startswith(why):
                why += ": " + output
            print(f"failed\t{name}\t{seconds:.1f}\tnot run: {one_line(why)}")
        else:
            print(f"failed\t{name}\t{seconds:.1f}\t{failure_reason(output, seconds)}")


def programs(build_dir):
    """Each add_test's program, by test name, from the CTestTestfile.cmake
    files of BUILD_DIR (CTest lists no command for a program not built)."""
    out = {}
    todo = [build_dir]
    while todo:
        d = todo.pop()
        try:
            text = open(os.path.join(d, "CTestTestfile.cmake")).read()
        except OSError:
            continue
        for name, program in re.findall(r'^add_test\(\[=\[(.*?)\]=\] "([^"]*)"', text, re.M):
            out[name] = program
        todo += [os.path.join(d, s) for s in re.findall(r'^subdirs\("([^"]*)"\)', text, re.M)]
    return out


def targets(build_dir):
    known = programs(build_dir)
    build_dir = os.path.realpath(build_dir) + os.sep
    names = set()
    for test in json.load(sys.stdin).get("tests", []):
        command = test.get("command") or [known.get(test.get("name"), "")]
        program = command[0]
        # gtest_discover_tests names a program not built yet TARGET_NOT_BUILT.
        if test.get("name", "").endswith("_NOT_BUILT"):
            names.add(test["name"][: -len("_NOT_BUILT")])
        elif not program:
            print("all")
            return
        elif os.path.realpath(program).startswith(build_dir):
            names.add(os.path.basename(program))
        else:
            needed = [f for p in test.get("properties", [])
                      if p.get("name") == "REQUIRED_FILES"
                      for f in (p.get("value") if isinstance(p.get("value"), list)
                                else [p.get("value")])
                      if os.path.realpath(f).startswith(build_dir)]
            if not needed:
                print("all")
                return
            names.update(os.path.basename(f) for f in needed)
    for name in sorted(names):
        print(name)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "results":
        results(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "targets":
        targets(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
