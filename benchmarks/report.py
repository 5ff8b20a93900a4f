#!/usr/bin/env python3
"""Turns one benchmark run into the table of ratios, a Markdown file, a JSON
file and a plot of cost against PAC size.

Inputs: the Google Benchmark JSON of qrl_bench, the JSON of qrl_bench_memory
and (optionally) a directory of callgrind dumps from qrl_bench --count N.
Every ratio compares two medians taken in the same run, so it holds on a
noisy machine; the absolute medians beside it depend on the machine.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import subprocess
import sys

SIZES = [144, 4096, 48 * 1024, 128 * 1024]
SIZE_LABELS = {144: "144 B", 4096: "4 KiB", 49152: "48 KiB", 131072: "128 KiB"}
HUNG_DEADLINE_MS = 100  # kHungDeadlineMs in bench_main.cpp

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def fail(message):
    sys.exit("report.py: " + message)


def plain_name(run_name):
    """module/bare/144/iterations:1/real_time -> module/bare/144"""
    parts = [p for p in run_name.split("/")
             if ":" not in p and p not in ("real_time", "manual_time")]
    return "/".join(parts)


def load_medians(path):
    """Median wall-clock seconds per benchmark; with one repetition (a smoke
    run) the single figure stands in for the median."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read the benchmark results {path}: {e}")
    medians, singles, errors = {}, {}, {}
    for b in data.get("benchmarks", []):
        name = plain_name(b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "failed")
            continue
        seconds = b["real_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = seconds
        else:
            singles.setdefault(name, []).append(seconds)
    for name, values in singles.items():
        if name not in medians:
            values.sort()
            medians[name] = values[len(values) // 2]
    return medians, errors, data.get("context", {})


def load_callgrind(directory, calls):
    """Instructions per call for each label dumped by qrl_bench --count."""
    counts = {}
    if not directory or not os.path.isdir(directory):
        return counts
    for path in glob.glob(os.path.join(directory, "*")):
        label, total = None, None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"desc: Trigger: Client Request: (\S+)", line)
                if m:
                    label = m.group(1)
                m = re.match(r"(?:totals|summary): (\d+)", line)
                if m:
                    total = int(m.group(1))
        if label and total is not None:
            counts[label] = total / calls
    return counts


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e3:.2f} ms"


def fmt_count(n):
    if n >= 1e6:
        return f"{n / 1e6:.2f} M"
    if n >= 1e3:
        return f"{n / 1e3:.1f} k"
    return f"{n:.0f}"


def fmt_ratio(r):
    return "n/a" if r is None else (f"{r:.3f}" if r < 10 else f"{r:.1f}")


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


class Table:
    def __init__(self):
        self.rows = []

    def add(self, item, what, target, cells, limit=None):
        """cells: per size, (ratio, detail) or None. limit: the ratio above
        which a cell misses its target (marked with *)."""
        self.rows.append((item, what, target, cells, limit))

    def markdown(self):
        head = ["Item", "Ratio", "Target"] + [SIZE_LABELS[s] for s in SIZES]
        lines = ["| " + " | ".join(head) + " |",
                 "|" + "|".join("---" for _ in head) + "|"]
        for item, what, target, cells, limit in self.rows:
            out = []
            for cell in cells:
                if cell is None:
                    out.append("–")
                    continue
                r, detail = cell
                mark = "*" if (limit is not None and r is not None
                               and r > limit) else ""
                text = fmt_ratio(r) + mark
                out.append(f"{text} [{detail}]" if detail else text)
            lines.append("| " + " | ".join([item, what, target] + out) + " |")
        return "\n".join(lines)

    def missed(self):
        return [(item, what) for item, what, _, cells, limit in self.rows
                if limit is not None and any(
                    c is not None and c[0] is not None and c[0] > limit
                    for c in cells)]


def build(med, cg, mem):
    t = Table()

    def m(name):
        return med.get(name)

    def per_size(fn):
        return [fn(s) for s in SIZES]

    def timed(num, den):
        return lambda s: (ratio(m(f"{num}/{s}"), m(f"{den}/{s}")),
                          f"{fmt_time(m(f'{num}/{s}'))} ÷ "
                          f"{fmt_time(m(f'{den}/{s}'))}") \
            if m(f"{num}/{s}") is not None else None

    def counted(num, den):
        return lambda s: (ratio(cg.get(f"{num}/{s}"), cg.get(f"{den}/{s}")),
                          f"{fmt_count(cg[f'{num}/{s}'])} ÷ "
                          f"{fmt_count(cg[f'{den}/{s}'])} instr") \
            if f"{num}/{s}" in cg and f"{den}/{s}" in cg else None

    # 1. Module overhead.
    t.add("1 module overhead", "verify, hand-off off ÷ bare parse+verify+free",
          "≤ 1.02", per_size(timed("module/off", "module/bare")), 1.02)
    if cg:
        t.add("1 (callgrind)", "same, instructions", "≤ 1.02",
              per_size(counted("module/off", "module/bare")), 1.02)
    t.add("1 (stand-in)", "verify, stand-in library, no agent ÷ bare", "–",
          per_size(timed("module/absent", "module/bare")))

    # 2. The whole login.
    login = all(m(f"login/empty/{s}") is not None for s in SIZES)
    if login:
        t.add("2 whole login", "rd_req (c) qrl_pac ÷ (a) empty dir", "–",
              per_size(timed("login/qrl_pac", "login/empty")))

        def share(s):
            c, b, bare = (m(f"login/qrl_pac/{s}"), m(f"login/noop/{s}"),
                          m(f"module/bare/{s}"))
            if None in (c, b, bare):
                return None
            return ((c - b) / bare,
                    f"{fmt_time(c - b)} ÷ {fmt_time(bare)}")
        t.add("2 module's share", "(c) − (b) do-nothing module, × bare",
              "≤ 1.1", per_size(share), 1.1)
        if cg and all(f"login/qrl_pac/{s}" in cg for s in SIZES):
            t.add("2 (callgrind)", "(c) ÷ (a), instructions", "–",
                  per_size(counted("login/qrl_pac", "login/empty")))

            def cg_share(s):
                c, b, bare = (cg[f"login/qrl_pac/{s}"], cg[f"login/noop/{s}"],
                              cg[f"module/bare/{s}"])
                return ((c - b) / bare,
                        f"{fmt_count(c - b)} ÷ {fmt_count(bare)} instr")
            t.add("2 (callgrind)", "(c) − (b), × bare, instructions", "≤ 1.1",
                  per_size(cg_share), 1.1)

    # 3. Hand-off.
    t.add("3 hand-off", "verify delivering ÷ raw connect+write+close", "≤ 1.2",
          per_size(timed("handoff/module", "handoff/raw")), 1.2)
    t.add("3 (library)", "stand-in session alone ÷ raw", "–",
          per_size(timed("handoff/session", "handoff/raw")))

    # 4. Agent down or hung.
    def absent(s):
        a, off, fc = (m(f"module/absent/{s}"), m(f"module/off/{s}"),
                      m("down/failed_connect"))
        if None in (a, off, fc):
            return None
        return ((a - off) / fc, f"{fmt_time(a - off)} ÷ {fmt_time(fc)}")
    t.add("4 agent absent", "added cost per verify ÷ one failed connect",
          "≤ 1", per_size(absent), 1.0)
    hung = m("down/hung")
    t.add("4 agent hung", "time to return ÷ deadline (144 B PAC)", "≈ 1",
          [(ratio(hung, HUNG_DEADLINE_MS / 1000),
            f"{fmt_time(hung)} ÷ {HUNG_DEADLINE_MS} ms")
           if hung is not None else None, None, None, None], 1.1)

    # 5. Serialization.
    def ser(s):
        a, b = m(f"ser/module/{s}"), m(f"ser/memcpy/{s}")
        if a is None or b is None:
            return None
        n = SIZES_ACTUAL.get(s, s)
        return (a / b, f"{a / n * 1e9:.3f} ÷ {b / n * 1e9:.3f} ns/B")
    t.add("5 serialization", "size+externalize+internalize ÷ memcpy, per byte",
          "–", per_size(ser))

    # 6. Memory.
    if mem:
        by = {r["nominal"]: r for r in mem.get("per_request", [])}

        def alloc(s):
            r = by.get(s)
            if r is None:
                return None
            return (ratio(r["bytes"], r["expected_bytes"]),
                    f"{r['bytes']} B in {r['calls']} calls")
        t.add("6 memory", "bytes allocated per request ÷ (record + PAC)",
              "= 1", per_size(alloc), 1.0)
        rss = {r["nominal"]: r for r in mem.get("rss", [])}

        def peak(s):
            r = rss.get(s)
            if r is None:
                return None
            return (ratio(r["peak_kib"], r["rss_before_kib"]),
                    f"peak {r['peak_kib']} KiB over {r['cycles']:,} cycles, "
                    f"RSS {r['rss_before_kib']}→{r['rss_after_kib']} KiB")
        t.add("6 peak RSS", "peak over the cycles ÷ RSS before", "≈ 1",
              per_size(peak), 1.05)
    return t


SIZES_ACTUAL = {}


def machine():
    cpu = platform.processor() or ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def commit(top):
    try:
        return subprocess.run(["git", "-C", top, "rev-parse", "--short",
                               "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def plot(med, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = [
        ("module/bare", "1 bare parse+verify+free", "tab:blue", "-", "o"),
        ("module/off", "1 verify, hand-off off", "tab:blue", "--", "s"),
        ("module/absent", "1 verify, stand-in, no agent", "tab:blue", ":", "^"),
        ("login/empty", "2 rd_req, empty plug-in dir", "tab:green", "-", "o"),
        ("login/noop", "2 rd_req, do-nothing module", "tab:green", "--", "s"),
        ("login/qrl_pac", "2 rd_req, qrl_pac.so", "tab:green", ":", "^"),
        ("handoff/raw", "3 raw connect+write+close", "tab:red", "-", "o"),
        ("handoff/session", "3 stand-in session alone", "tab:red", "--", "s"),
        ("handoff/module", "3 verify delivering", "tab:red", ":", "^"),
    ]
    fig, ax = plt.subplots(figsize=(9, 6))
    for key, label, color, style, marker in series:
        xs = [SIZES_ACTUAL.get(s, s) for s in SIZES if f"{key}/{s}" in med]
        ys = [med[f"{key}/{s}"] * 1e6 for s in SIZES if f"{key}/{s}" in med]
        if xs:
            ax.plot(xs, ys, color=color, linestyle=style, marker=marker,
                    label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks([SIZES_ACTUAL.get(s, s) for s in SIZES])
    ax.set_xticklabels([SIZE_LABELS[s] for s in SIZES])
    ax.set_xlabel("PAC size")
    ax.set_ylabel("median wall-clock time per call (µs, this machine)")
    ax.set_title("qrl_pac: cost against PAC size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


NOTES = """\
Each cell is a ratio of two medians from the same run, then [the absolute
figures] it was computed from. Ratios are what to compare across machines;
the absolute figures are medians on this machine only. A * marks a ratio
above its target.

1. verify on a record holding the PAC, with the agent functions switched off
   in the benchmark program (qrlSessionOpen leaves a null handle at once),
   against krb5_pac_parse + krb5_pac_verify + krb5_pac_free of the same bytes.
   "(stand-in)" is the same verify through the stand-in libkvex.so.0 with no
   socket at its path.
2. krb5_rd_req of one AP-REQ (service key in a memory keytab, replay cache
   off) in a private mount namespace, the library's authdata plug-in
   directory holding (a) nothing, (b) a do-nothing module that claims type
   128, (c) qrl_pac.so with the hand-off off. The library's built-in PAC
   module verifies the PAC itself in all three. The 144 B ticket comes from
   a real KDC; the larger ones are forged with the service key.
3. verify delivering to the stand-in agent (qrl_standin_agent) through the
   stand-in libkvex.so.0, against a raw connect + one write of the same bytes
   (hello and delivery frames) + close to the same socket. "(library)" is the
   stand-in's session alone (open, send, close) without the module.
4. Added cost per verify with no socket at the path (stand-in verify minus
   verify with the hand-off off), against socket + connect + close to an
   absent path; and the time verify takes to return from an agent that
   accepts and never reads, against the deadline it was given.
5. size + externalize + internalize of a record holding the PAC (two copies
   and one allocation), against one memcpy of the same bytes.
6. malloc/calloc calls from the module, counted by an interposed allocator,
   against one record plus one PAC copy; peak RSS (VmHWM reset before the
   loop) over request cycles (request_init, import, verify, request_fini).
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="qrl_bench JSON output")
    ap.add_argument("--memory", help="qrl_bench_memory JSON output")
    ap.add_argument("--callgrind", help="directory of callgrind dumps")
    ap.add_argument("--calls", type=int, default=1,
                    help="calls per callgrind dump (qrl_bench --count N)")
    ap.add_argument("--out", required=True, help="directory for the results")
    ap.add_argument("--top", default=".", help="source tree, for the commit")
    ap.add_argument("--note", default="", help="a line about the run")
    args = ap.parse_args()

    med, errors, context = load_medians(args.bench)
    cg = load_callgrind(args.callgrind, args.calls)
    mem = None
    if args.memory:
        try:
            with open(args.memory, encoding="utf-8") as f:
                mem = json.load(f)
        except (OSError, ValueError) as e:
            fail(f"cannot read the memory results {args.memory}: {e}")
        for r in mem.get("per_request", []):
            SIZES_ACTUAL[r["nominal"]] = r["pac_bytes"]

    table = build(med, cg, mem)
    os.makedirs(args.out, exist_ok=True)
    when = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M UTC")
    header = (f"Run {when} on {machine()}, commit {commit(args.top)}."
              + (f" {args.note}" if args.note else ""))
    md = ["# qrl_pac benchmarks", "", header, "",
          "Absolute figures in [brackets] are machine-dependent medians.", "",
          table.markdown(), ""]
    if errors:
        md += ["Benchmarks that did not run:", ""]
        md += [f"- {name}: {msg}" for name, msg in sorted(errors.items())]
        md.append("")
    missed = table.missed()
    if missed:
        md += ["Above target: " + "; ".join(f"{i} ({w})" for i, w in missed),
               ""]
    md += ["## What each row measures", "", NOTES,
           "Plot: [cost_vs_size.png](cost_vs_size.png)", ""]
    with open(os.path.join(args.out, "latest.md"), "w",
              encoding="utf-8") as f:
        f.write("\n".join(md))

    rows = []
    for item, what, target, cells, limit in table.rows:
        rows.append({"item": item, "ratio": what, "target": target,
                     "limit": limit,
                     "cells": {str(s): (None if c is None else
                                        {"ratio": c[0], "detail": c[1]})
                               for s, c in zip(SIZES, cells)}})
    with open(os.path.join(args.out, "latest.json"), "w",
              encoding="utf-8") as f:
        json.dump({"run": header, "medians_seconds": med,
                   "callgrind_instructions_per_call": cg, "memory": mem,
                   "errors": errors, "benchmark_context": context,
                   "table": rows}, f, indent=1, ensure_ascii=False)

    plot(med, os.path.join(args.out, "cost_vs_size.png"))

    print(header)
    print("Absolute figures in [brackets] are machine-dependent medians; "
          "* marks a ratio above its target.")
    print()
    print(table.markdown())
    if errors:
        print()
        for name, msg in sorted(errors.items()):
            print(f"did not run: {name}: {msg}")
    print()
    print(f"Written: {os.path.join(args.out, 'latest.md')}, latest.json, "
          "cost_vs_size.png")


if __name__ == "__main__":
    main()
