#!/usr/bin/env python3
"""Turns one benchmark run into the table of ratios, a Markdown file, a JSON
file and a plot of cost against PAC size.

Inputs: the Google Benchmark JSON of qrl_bench (and optionally of a second
run with glibc's memcpy and heap trimming tuned), the JSON of
qrl_bench_memory and (optionally) a directory of callgrind dumps from
qrl_bench --count N. The ratios are computed per round of alternating blocks
inside each benchmark, so they hold on a noisy machine; the times beside
them depend on the machine.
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
    """overhead/144/iterations:1/manual_time -> overhead/144"""
    parts = [p for p in run_name.split("/")
             if ":" not in p and p not in ("real_time", "manual_time")]
    return "/".join(parts)


def load_runs(path):
    """Per benchmark, its figures: the counters (seconds per call of each
    operation, the ratios computed per round) and "time" (seconds per
    iteration). Medians over the repetitions where there are several; a
    smoke run's single figures stand in for them."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read the benchmark results {path}: {e}")
    medians, singles, errors = {}, {}, {}
    skip = {"name", "run_name", "run_type", "aggregate_name", "aggregate_unit",
            "family_index", "per_family_instance_index", "repetitions",
            "repetition_index", "threads", "iterations", "real_time",
            "cpu_time", "time_unit", "error_occurred", "error_message",
            "label"}
    for b in data.get("benchmarks", []):
        name = plain_name(b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "failed")
            continue
        figures = {k: v for k, v in b.items()
                   if k not in skip and isinstance(v, (int, float))}
        figures["time"] = b["real_time"] * UNIT_SECONDS[b.get("time_unit",
                                                              "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = figures
        else:
            singles.setdefault(name, figures)
    for name, figures in singles.items():
        medians.setdefault(name, figures)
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
                if r is None:
                    out.append(detail)
                    continue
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


def build(runs, tuned, cg, mem):
    """The table. runs: figures per benchmark (load_runs); tuned: the same
    for the run with glibc's memcpy and heap trimming tuned, or {}."""
    t = Table()

    def fig(source, bench, key):
        return source.get(bench, {}).get(key)

    def per_size(fn):
        return [fn(s) for s in SIZES]

    def paired(bench, key, num, den, source=None):
        """The ratio counted per round, with the medians it came from."""
        src = runs if source is None else source

        def cell(s):
            r = fig(src, f"{bench}/{s}", key)
            if r is None:
                return None
            a = fig(src, f"{bench}/{s}", f"{num}_s")
            b = fig(src, f"{bench}/{s}", f"{den}_s")
            return (r, f"{fmt_time(a)} ÷ {fmt_time(b)}")
        return per_size(cell)

    def share(bench, key, minus, plus, bare, source=None):
        src = runs if source is None else source

        def cell(s):
            r = fig(src, f"{bench}/{s}", key)
            if r is None:
                return None
            a, b, c = (fig(src, f"{bench}/{s}", f"{k}_s")
                       for k in (plus, minus, bare))
            return (r, f"({fmt_time(a)} − {fmt_time(b)}) ÷ {fmt_time(c)}")
        return per_size(cell)

    def counted(num, den):
        def cell(s):
            a, b = cg.get(f"{num}/{s}"), cg.get(f"{den}/{s}")
            if a is None or b is None:
                return None
            return (a / b, f"{fmt_count(a)} ÷ {fmt_count(b)} instr")
        return per_size(cell)

    # 1. Module overhead.
    t.add("1 module overhead", "verify, hand-off off ÷ bare parse+verify+free",
          "≤ 1.02", paired("overhead", "off_per_bare", "off", "bare"), 1.02)
    if cg:
        t.add("1 (callgrind)", "the same in instructions", "≤ 1.02",
              counted("module/off", "module/bare"), 1.02)
    t.add("1 (stand-in)", "verify via stand-in, no agent ÷ bare", "–",
          paired("overhead", "absent_per_bare", "absent", "bare"))

    # 2. The whole login.
    if any(f"login/{s}" in runs for s in SIZES):
        t.add("2 whole login", "rd_req: (c) qrl_pac.so ÷ (a) empty dir", "–",
              paired("login", "qrl_pac_per_empty", "qrl_pac", "empty"))
        t.add("2 module's share", "((c) − (b) do-nothing module) ÷ bare",
              "≤ 1.1", share("login", "share_per_bare", "noop", "qrl_pac",
                             "bare"), 1.1)
        if any(f"login/{s}" in tuned for s in SIZES):
            t.add("2 (glibc tuned)", "the same, no rep movsb, no heap trim",
                  "≤ 1.1", share("login", "share_per_bare", "noop",
                                 "qrl_pac", "bare", tuned), 1.1)
        def faults(s):
            b = runs.get(f"login/{s}", {})
            c, n = b.get("qrl_pac_faults"), b.get("noop_faults")
            if c is None or n is None:
                return None
            return (None, f"{c:.1f} vs {n:.1f} per login")
        t.add("2 (page faults)", "page faults (c) vs (b)", "–",
              per_size(faults))
        t.add("2 (library)", "((b) − (a)) ÷ bare: opening any module", "–",
              share("login", "noop_per_bare", "empty", "noop", "bare"))
        if cg and any(f"login/qrl_pac/{s}" in cg for s in SIZES):
            t.add("2 (callgrind)", "(c) ÷ (a) in instructions", "–",
                  counted("login/qrl_pac", "login/empty"))

            def cg_share(s):
                keys = (f"login/qrl_pac/{s}", f"login/noop/{s}",
                        f"module/bare/{s}")
                if not all(k in cg for k in keys):
                    return None
                c, b, bare = (cg[k] for k in keys)
                return ((c - b) / bare,
                        f"{fmt_count(c - b)} ÷ {fmt_count(bare)} instr")
            t.add("2 (callgrind)", "((c) − (b)) ÷ bare in instructions",
                  "≤ 1.1", per_size(cg_share), 1.1)

    # 3. Hand-off.
    t.add("3 hand-off", "verify delivering ÷ raw connect+write+close", "≤ 1.2",
          paired("handoff", "module_per_raw", "module", "raw"), 1.2)
    t.add("3 (floor)", "(bare parse+verify+free + raw) ÷ raw", "–",
          paired("handoff", "floor_per_raw", "bare", "raw"))
    t.add("3 (library)", "stand-in session alone ÷ raw", "–",
          paired("handoff", "session_per_raw", "session", "raw"))

    def parts(s):
        b = f"handoff/{s}"
        oc, raw, dl = (fig(runs, b, k) for k in ("open_close_s", "raw_s",
                                                 "delivery_s"))
        if None in (oc, raw, dl):
            return None
        return (oc / raw, f"open+close {fmt_time(oc)}, delivery "
                          f"{fmt_time(dl)}")
    t.add("3 (session parts)", "open+close without delivery ÷ raw", "–",
          per_size(parts))
    t.add("3 (module part)", "(verify delivering − session) ÷ bare", "≈ 1",
          share("handoff", "module_part_per_bare", "session", "module",
                "bare"))

    # 4. Agent down or hung.
    t.add("4 agent absent", "added cost per verify ÷ one failed connect",
          "≤ 1", share("overhead", "absent_added_per_failed_connect", "off",
                       "absent", "failed_connect"), 1.0)
    hung = fig(runs, "hung", "time")
    t.add("4 agent hung", "time to return ÷ deadline (144 B PAC)", "≈ 1",
          [(hung / (HUNG_DEADLINE_MS / 1000),
            f"{fmt_time(hung)} ÷ {HUNG_DEADLINE_MS} ms")
           if hung is not None else None, None, None, None], 1.1)

    # 5. Serialization.
    def ser(source):
        def cell(s):
            b = f"serialization/{s}"
            r = fig(source, b, "module_per_memcpy")
            if r is None:
                return None
            n = fig(source, b, "pac_bytes") or s
            a, c = fig(source, b, "module_s"), fig(source, b, "memcpy_s")
            return (r, f"{a / n * 1e9:.3f} ÷ {c / n * 1e9:.3f} ns/B")
        return per_size(cell)
    t.add("5 serialization", "size+externalize+internalize ÷ memcpy, per B",
          "–", ser(runs))
    if any(f"serialization/{s}" in tuned for s in SIZES):
        t.add("5 (glibc tuned)", "the same, no rep movsb, no heap trim", "–",
              ser(tuned))

    # 6. Memory.
    if mem:
        by = {r["nominal"]: r for r in mem.get("per_request", [])}

        def alloc(s):
            r = by.get(s)
            if r is None:
                return None
            return (r["bytes"] / r["expected_bytes"],
                    f"{r['bytes']} B in {r['calls']} calls")
        t.add("6 memory", "bytes allocated per request ÷ (record + PAC)",
              "= 1", per_size(alloc), 1.0)
        rss = {r["nominal"]: r for r in mem.get("rss", [])}

        def peak(s):
            r = rss.get(s)
            if r is None:
                return None
            return (r["peak_kib"] / r["rss_before_kib"],
                    f"peak {r['peak_kib']} KiB over {r['cycles']:,} cycles, "
                    f"RSS {r['rss_before_kib']}→{r['rss_after_kib']} KiB")
        t.add("6 peak RSS", "peak over the cycles ÷ RSS before", "≈ 1",
              per_size(peak), 1.05)
    return t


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


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = [
        ("overhead", "bare", "1 bare parse+verify+free", "tab:blue", "-", "o"),
        ("overhead", "off", "1 verify, hand-off off", "tab:blue", "--", "s"),
        ("overhead", "absent", "1 verify, stand-in, no agent", "tab:blue",
         ":", "^"),
        ("login", "empty", "2 rd_req, empty plug-in dir", "tab:green", "-",
         "o"),
        ("login", "noop", "2 rd_req, do-nothing module", "tab:green", "--",
         "s"),
        ("login", "qrl_pac", "2 rd_req, qrl_pac.so", "tab:green", ":", "^"),
        ("handoff", "raw", "3 raw connect+write+close", "tab:red", "-", "o"),
        ("handoff", "session", "3 stand-in session alone", "tab:red", "--",
         "s"),
        ("handoff", "module", "3 verify delivering", "tab:red", ":", "^"),
    ]
    fig, ax = plt.subplots(figsize=(9, 6))
    for bench, op, label, color, style, marker in series:
        points = [(runs[f"{bench}/{s}"].get("pac_bytes", s),
                   runs[f"{bench}/{s}"][f"{op}_s"] * 1e6)
                  for s in SIZES
                  if f"{op}_s" in runs.get(f"{bench}/{s}", {})]
        if points:
            ax.plot([p[0] for p in points], [p[1] for p in points],
                    color=color, linestyle=style, marker=marker, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks(SIZES)
    ax.set_xticklabels([SIZE_LABELS[s] for s in SIZES])
    ax.minorticks_off()
    ax.set_xlabel("PAC size")
    ax.set_ylabel("median time per call, µs (this machine)")
    ax.set_title("qrl_pac: cost against PAC size")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


NOTES = """\
Each benchmark runs the operations it compares in alternating blocks of
about 200 µs each (a block of one, a block of the next, ..., again), and
computes every ratio per round of blocks; a cell gives the median of those
ratios over the rounds (and over the repetitions), then [the median times
per call it came from]. Noise that lasts longer than a round hits both sides
of a ratio alike, so the ratios hold on a busy machine; the times in
brackets are this machine's only. A * marks a ratio above its target.

1. verify on a record holding the PAC, with the agent functions switched off
   in the benchmark program (qrlSessionOpen leaves a null handle at once),
   against krb5_pac_parse + krb5_pac_verify + krb5_pac_free of the same
   bytes. "(stand-in)": the same verify through the stand-in libkvex.so.0
   with no socket at its path.
2. krb5_rd_req of one AP-REQ (service key in a memory keytab, replay cache
   off) in a private mount namespace, the library's authdata plug-in
   directory holding (a) nothing, (b) a do-nothing module that claims type
   128, (c) qrl_pac.so with the hand-off off. The library's built-in PAC
   module parses and verifies the PAC itself in all three. The 144 B ticket
   comes from a real KDC; the larger ones are forged with the service key.
   "(glibc tuned)": the same run with GLIBC_TUNABLES
   glibc.cpu.x86_rep_movsb_threshold, glibc.malloc.trim_threshold and
   glibc.malloc.mmap_threshold raised, so that memcpy does not use rep movsb
   and freed PAC-sized blocks are neither returned to the kernel nor mapped
   afresh (page faults).
3. verify delivering to the stand-in agent (qrl_standin_agent) through the
   stand-in libkvex.so.0, against a raw connect + one write of the same bytes
   (hello and delivery frames) + close to the same socket. "(library)": the
   stand-in's session alone (open, send, close), without the module.
   "(session parts)": a session without a delivery (open: connect, checks,
   hello, welcome; close: closing the socket, without waiting for the
   agent), and what the delivery adds. "(module part)": what verify adds to
   the session, in multiples of the bare parse+verify+free (below 48 KiB
   that is a few µs against a session of tens, lost in the session's
   noise).
   "(floor)": the least the hand-off ratio can be, since verify does the
   library's PAC work before it delivers and the raw write does none.
4. Added cost per verify with no socket at the path (stand-in verify minus
   verify with the hand-off off), against socket + connect + close to an
   absent path; and the time verify takes to return from an agent that
   accepts and never reads, against the deadline it was given.
5. size + externalize + internalize of a record holding the PAC (two copies
   of the bytes and one allocation), against one memcpy of the same bytes.
6. malloc/calloc calls from the module, counted by an interposed allocator,
   against one record plus one PAC copy; peak RSS (VmHWM reset before the
   loop) over request cycles (request_init, import, verify, request_fini).
   Callgrind rows: instructions per call, counted between instrumentation
   toggles (repeatable on one machine; blind to cache misses, page faults
   and the kernel).
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="qrl_bench JSON output")
    ap.add_argument("--tuned", help="qrl_bench JSON output of the run with "
                    "glibc's memcpy and heap trimming tuned")
    ap.add_argument("--memory", help="qrl_bench_memory JSON output")
    ap.add_argument("--callgrind", help="directory of callgrind dumps")
    ap.add_argument("--calls", type=int, default=1,
                    help="calls per callgrind dump (qrl_bench --count N)")
    ap.add_argument("--out", required=True, help="directory for the results")
    ap.add_argument("--top", default=".", help="source tree, for the commit")
    ap.add_argument("--note", default="", help="a line about the run")
    args = ap.parse_args()

    runs, errors, context = load_runs(args.bench)
    tuned = {}
    if args.tuned:
        tuned, tuned_errors, _ = load_runs(args.tuned)
        errors.update({f"{k} (glibc tuned)": v
                       for k, v in tuned_errors.items()})
    cg = load_callgrind(args.callgrind, args.calls)
    mem = None
    if args.memory:
        try:
            with open(args.memory, encoding="utf-8") as f:
                mem = json.load(f)
        except (OSError, ValueError) as e:
            fail(f"cannot read the memory results {args.memory}: {e}")

    table = build(runs, tuned, cg, mem)
    os.makedirs(args.out, exist_ok=True)
    when = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M UTC")
    header = (f"Run {when} on {machine()}, commit {commit(args.top)}."
              + (f" {args.note}" if args.note else ""))
    md = ["# qrl_pac benchmarks", "", header, "",
          "Ratios first; the times in [brackets] are machine-dependent "
          "medians. * marks a ratio above its target.", "",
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
           "![cost against PAC size](cost_vs_size.png)", ""]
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
        json.dump({"run": header, "table": rows, "benchmarks": runs,
                   "benchmarks_glibc_tuned": tuned,
                   "callgrind_instructions_per_call": cg, "memory": mem,
                   "errors": errors, "benchmark_context": context},
                  f, indent=1, ensure_ascii=False)

    plot(runs, os.path.join(args.out, "cost_vs_size.png"))

    print(header)
    print("Ratios first; the times in [brackets] are machine-dependent "
          "medians. * marks a ratio above its target.")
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
