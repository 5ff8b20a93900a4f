#!/usr/bin/env python3
"""Runs a guide's commands as written, in a throwaway overlay of a Debian root.

usage: guides_test.py --tool QRL_E2E_TOOL --root ROOT --work DIR
                      --file FILE... [--into SUBDIR] GUIDE.md

The guide is the only copy of what runs. Every ```console block of GUIDE.md
runs, in the order of the text, in one bash session as root (so a `cd`, a
variable or a background job carries on to the next block):

- a line starting with `$ ` is a command; a line ending in a backslash goes
  on to the next line, and a line starting with `> ` (the shell's
  continuation prompt) is part of the command above it (a here-document);
- every other line is output the text quotes: each must be found, in that
  order, within the lines that command printed (stdout and stderr; a quoted
  line may be part of a longer one), and `...` stands for lines left out;
- a command must exit 0, unless the command after it is `echo $?`, whose
  quoted line then gives the exit status the text states;
- a block right after a line `<!-- not run: REASON -->` is not run; it is
  counted and listed with its reason.

The session starts in a directory of its own holding the FILEs (the
package and the source package, as a deployer has them side by side), or,
with --into, in the source package (the FILE ending in .tar.xz) unpacked
there, with the other FILEs in SUBDIR. DIR (in the build tree, which the
root shows read-only at its path) holds the session's script and a copy of
the FILEs. It
runs with no terminal: every question gets "y" (as a deployer pressing
Enter), debconf asks nothing (DEBIAN_FRONTEND=noninteractive). The root is
entered through `qrl_e2e_tool in-root`: a private mount, network (loopback
only) and PID namespace; nothing the guide does reaches the host.

Exit status 0 when every block passed, 1 otherwise (the report says which
command, what it printed and what was missing), 77 when ROOT has not been
built (its builder said why).
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import shutil

MARK = "@@guide-step"
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.*?)\s*-->\s*$")


class Command:
    def __init__(self, line_no):
        self.line_no = line_no
        self.text = ""
        self.quoted = []  # lines the text quotes of its output


class Block:
    def __init__(self, line_no, not_run):
        self.line_no = line_no
        self.not_run = not_run  # the reason, or None
        self.commands = []


def read_blocks(path):
    """The ```console blocks of the guide, with their commands and quotes."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```console":
            i += 1
            continue
        before = [l for l in lines[max(0, i - 2):i] if l.strip()]
        m = NOT_RUN.match(before[-1]) if before else None
        block = Block(i + 1, m.group(1) if m else None)
        i += 1
        continuing = False
        while i < len(lines) and lines[i].strip() != "```":
            line = lines[i]
            if continuing:
                block.commands[-1].text += "\n" + line
            elif line.startswith("$ "):
                block.commands.append(Command(i + 1))
                block.commands[-1].text = line[2:]
            elif line.startswith("> ") or line == ">":
                if not block.commands:
                    raise SystemExit(f"{path}:{i + 1}: a continuation line before any command")
                block.commands[-1].text += "\n" + line[2:]
            elif line.strip() and line.strip() != "...":
                if not block.commands:
                    raise SystemExit(f"{path}:{i + 1}: output quoted before any command")
                block.commands[-1].quoted.append(line.strip())
            continuing = (line.startswith("$ ") or line.startswith("> ") or continuing) \
                and line.endswith("\\")
            i += 1
        if i >= len(lines):
            raise SystemExit(f"{path}:{block.line_no}: the console block is not closed")
        blocks.append(block)
        i += 1
    return blocks


def session_script(blocks, stage, into):
    """The bash session: each command between markers, its status kept for
    the next one's $?."""
    out = ["export HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive",
           "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "cd \"$(mktemp -d /root/guide.XXXXXX)\" || exit 1"]
    if into:
        q = shlex.quote(stage)
        out += [f"tar -xf {q}/*.tar.xz && cd qrl-pac-*/ || exit 1",
                f"mkdir -p {shlex.quote(into)} || exit 1",
                f"find {q} -maxdepth 1 -type f ! -name '*.tar.xz' -exec cp -t {shlex.quote(into)} {{}} + || exit 1"]
    else:
        out.append("cp %s/* . || exit 1" % shlex.quote(stage))
    out.append("__guide_rc=0")
    for b, block in enumerate(blocks):
        if block.not_run is not None:
            continue
        for c, command in enumerate(block.commands):
            out += [f"printf '\\n{MARK} {b} {c} begin\\n'",
                    "(exit $__guide_rc)",
                    "{ " + command.text,
                    "} 2>&1",
                    "__guide_rc=$?",
                    f"printf '\\n{MARK} {b} {c} end %d\\n' \"$__guide_rc\""]
    return "\n".join(out) + "\n"


def split_output(text):
    """{(block, command): (lines, status)} from the session's output."""
    steps, current, lines = {}, None, []
    for line in text.split("\n"):
        if line.startswith(MARK + " "):
            parts = line.split()
            key = (int(parts[1]), int(parts[2]))
            if parts[3] == "begin":
                current, lines = key, []
            elif current == key:
                steps[key] = (lines, int(parts[4]))
                current = None
        elif current is not None:
            lines.append(line)
    return steps


def check(guide, blocks, steps):
    """Prints each block's result; returns the number of failed blocks."""
    name = os.path.basename(guide)
    failed = 0
    not_run = [b for b in blocks if b.not_run is not None]
    for b, block in enumerate(blocks):
        if block.not_run is not None:
            print(f"not run  {name}:{block.line_no}: {block.not_run}")
            continue
        problems = []
        for c, command in enumerate(block.commands):
            if (b, c) not in steps:
                problems.append(f"line {command.line_no}: `{command.text}` did not end (the session stopped before it)")
                break
            lines, status = steps[(b, c)]
            status_stated = c + 1 < len(block.commands) and \
                block.commands[c + 1].text.strip() == "echo $?"
            wrong = []
            if status != 0 and not status_stated:
                wrong.append(f"line {command.line_no}: `{command.text}` exited {status}")
            at = 0
            for quote in command.quoted:
                while at < len(lines) and quote not in lines[at]:
                    at += 1
                if at == len(lines):
                    wrong.append(f"line {command.line_no}: `{command.text}` did not print (in this order) `{quote}`")
                    break
                at += 1
            if wrong:
                problems += wrong
                problems.append("it printed:\n" + "\n".join("      " + l for l in lines[-40:]))
                break
        count = len(block.commands)
        if problems:
            failed += 1
            print(f"FAIL     {name}:{block.line_no} ({count} commands):")
            for p in problems:
                print("  " + p)
        else:
            print(f"ok       {name}:{block.line_no} ({count} commands)")
    ran = len(blocks) - len(not_run)
    print(f"{name}: {ran} blocks run, {ran - failed} passed, {failed} failed; "
          f"{len(not_run)} not run")
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--file", action="append", required=True)
    parser.add_argument("--into")
    parser.add_argument("guide")
    args = parser.parse_args()
    if not os.path.isfile(args.root + ".stamp"):
        print(f"no root in {args.root} (its builder, the guides root test, said why)")
        return 77
    blocks = read_blocks(args.guide)
    if not blocks:
        print(f"{args.guide} has no console block")
        return 1
    stage = os.path.join(os.path.abspath(args.work), "files")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(stage)
    for f in args.file:
        shutil.copy(f, stage)
    script = os.path.join(os.path.abspath(args.work), "session.sh")
    with open(script, "w", encoding="utf-8") as f:
        f.write(session_script(blocks, stage, args.into))
    # Every question answered "y": the session's standard input.
    r = subprocess.run(["sh", "-c", 'yes y | "$0" in-root "$1" -- /bin/bash "$2"',
                        args.tool, os.path.abspath(args.root), script],
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=1500)
    text = r.stdout.decode("utf-8", "replace")
    steps = split_output(text)
    if not steps:
        print(f"the session in {args.root} ran nothing (exit {r.returncode}):\n{text}")
        return 1
    print(f"{args.guide} in {args.root}:")
    return 1 if check(args.guide, blocks, steps) else 0


if __name__ == "__main__":
    sys.exit(main())
