#!/usr/bin/env python3
"""Runs the timer service at scale against its peers and prints the tables.

    report.py SCALE_BENCH_BINARY [--sizes 10000x5,100000x5,1000000x3]
              [--pairs P] [--threads 1,4] [--loads churn,spread,burst]
              [--window-per-timer-us W] [--smoke] [--json FILE] [--from-json FILE]
    report.py --timer-lines SOURCE

The binary runs every round itself, interleaved, in one process; this script
passes the options on, keeps its JSON lines (--json FILE saves them) and
prints, per number of pending timers, one table for the churn load and one
for the fire loads. Each cell is the median over the rounds with the lowest
and highest value in brackets. The churn table's memory columns come from
the binary's --memory mode instead, run once per system and number of timers,
each in a fresh process. --smoke: one short round at N = 10,000, for CI.
--from-json: make the tables from a saved run instead of running.
--timer-lines: instead, the lines of timer code of each side of a source
marked with "---- timer code: SIDE begin ----" and "... end ----" comments
(LoopServerBench.cpp), not counting blank lines and lines of comment only.
"""

import argparse
import json
import statistics
import subprocess
import sys

DASH = "\u2014"


def si(value):
    """1234567 -> '1.23 M', 329000 -> '329 k'."""
    for scale, suffix in ((1e9, " G"), (1e6, " M"), (1e3, " k")):
        if abs(value) >= scale:
            scaled = value / scale
            return f"{scaled:.3g}{suffix}" if scaled < 100 else f"{scaled:.0f}{suffix}"
    return f"{value:.3g}"


def duration(us):
    """Microseconds, printed in the unit that suits them."""
    if abs(us) >= 1000:
        return f"{us / 1000:.3g} ms" if abs(us) < 100000 else f"{us / 1000:.0f} ms"
    return f"{us:.3g} us" if abs(us) < 100 else f"{us:.0f} us"


def cell(values, fmt):
    if not values:
        return DASH
    middle = fmt(statistics.median(values))
    if len(values) == 1:
        return middle
    return f"{middle} ({fmt(min(values))}\u2013{fmt(max(values))})"


def group(records, **where):
    return [r for r in records if all(r[k] == v for k, v in where.items())]


def systems_in_order(records):
    seen = []
    for r in records:
        if r["system"] not in seen:
            seen.append(r["system"])
    return seen


def churn_table(records, timers, threads):
    rows = group(records, load="churn", timers=timers)
    if not rows:
        return []
    head = ["system"]
    for t in threads:
        head += [f"pairs/s, {t} thr", f"worst batch, {t} thr", f"sustained pairs/s, {t} thr"]
    head += ["heap bytes/timer", "RSS bytes/timer", "idle switches/s", "allocs/start"]
    head += [f"switches/1k pairs, {t} thr" for t in threads]
    lines = ["| " + " | ".join(head) + " |",
             "|---|" + "---:|" * (len(head) - 1)]
    for system in systems_in_order(rows):
        mine = group(rows, system=system)
        cells = [system]
        for t in threads:
            at = group(mine, threads=t)
            cells.append(cell([r["pairs_per_sec"] for r in at], si))
            cells.append(cell([r["worst_batch_us"] for r in at], duration))
            cells.append(cell([r.get("sustained_pairs_per_sec", r["pairs_per_sec"]) for r in at], si))
        memory = group(records, load="memory", timers=timers, system=system)
        cells.append(cell([r["heap_bytes_per_timer"] for r in memory], lambda v: f"{v:.0f}"))
        cells.append(cell([r["rss_bytes_per_timer"] for r in memory], lambda v: f"{v:.0f}"))
        cells.append(cell([r.get("idle_switches_per_sec", 0) for r in memory], lambda v: f"{v:.0f}"))
        # Allocations from the 1-thread rounds where there are any.
        base = group(mine, threads=min(r["threads"] for r in mine))
        cells.append(cell([r["allocs_per_start"] for r in base], lambda v: f"{v:.2f}"))
        for t in threads:
            at = group(mine, threads=t)
            cells.append(cell([r["switches_per_kpairs"] for r in at if "switches_per_kpairs" in r],
                              lambda v: f"{v:.0f}"))
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def fire_table(records, timers, threads):
    rows = [r for r in records if r["load"] in ("spread", "burst") and r["timers"] == timers]
    if not rows:
        return []
    loads = [l for l in ("spread", "burst") if group(rows, load=l)]
    head = ["system", "threads"]
    for l in loads:
        head += [f"{l} p50", f"{l} p99", f"{l} max"]
    head += ["early"]
    lines = ["| " + " | ".join(head) + " |",
             "|---|---:|" + "---:|" * (len(head) - 2)]
    for t in threads:
        for system in systems_in_order(rows):
            mine = group(rows, system=system, threads=t)
            if not mine:
                continue
            cells = [system, str(t)]
            for l in loads:
                at = [r for r in group(mine, load=l) if not r["overran"]]
                for key in ("p50_us", "p99_us", "max_us"):
                    cells.append(cell([r[key] for r in at], duration))
            early = sum(r["early"] for r in mine)
            overran = sum(1 for r in mine if r["overran"])
            note = f"{early}" + (f" ({overran} rounds overran, left out)" if overran else "")
            cells.append(note)
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def print_tables(records):
    threads = sorted({r["threads"] for r in records if r["load"] != "memory"})
    for timers in sorted({r["timers"] for r in records if r["load"] != "memory"}):
        rounds = 1 + max(r["round"] for r in records if r["timers"] == timers)
        print(f"\n### {timers:,} pending timers, {rounds} rounds\n")
        churn = churn_table(records, timers, threads)
        if churn:
            print("Churn (cancel one, start one; pairs/s, worst batch of 1,024 pairs):\n")
            print("\n".join(churn))
        fire = fire_table(records, timers, threads)
        if fire:
            windows = {r["window_ms"] for r in records
                       if r["timers"] == timers and r["load"] == "spread"}
            spread = ", ".join(f"{w:.0f} ms" for w in sorted(windows))
            print(f"\nFire (lateness = completion minus deadline; spread over {spread}, "
                  "burst all at one instant):\n")
            print("\n".join(fire))
    # The thread columns of systems that never ran with that many threads
    # show as the dash: in their loop only.


def timer_lines(source):
    """Per side, the code lines between its timer-code marks."""
    counts = {}
    side = None
    with open(source) as f:
        for line in f:
            text = line.strip()
            if text.startswith("// ---- timer code:"):
                words = text.split()
                side = words[4] if words[5] == "begin" else None
                counts.setdefault(words[4], 0)
                continue
            if side and text and not text.startswith("//"):
                counts[side] += 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--sizes")
    parser.add_argument("--pairs")
    parser.add_argument("--threads")
    parser.add_argument("--loads")
    parser.add_argument("--window-per-timer-us")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--from-json")
    parser.add_argument("--timer-lines")
    args = parser.parse_args()

    if args.timer_lines:
        for side, lines in timer_lines(args.timer_lines).items():
            print(f"{side}: {lines} lines of timer code")
        return 0
    if args.from_json:
        with open(args.from_json) as f:
            records = [json.loads(line) for line in f if line.strip()]
        print_tables(records)
        return 0
    if not args.binary:
        parser.error("the binary is needed unless --from-json is given")

    command = [args.binary]
    if args.smoke:
        command += ["--sizes", "10000x1", "--pairs", "20000"]
    for flag in ("sizes", "pairs", "threads", "loads", "window_per_timer_us"):
        value = getattr(args, flag)
        if value is not None:
            command += ["--" + flag.replace("_", "-"), value]
    lines = run(command)
    if lines is None:
        return 1
    records = [json.loads(line) for line in lines]
    if not records:
        print("the benchmark printed no figures", file=sys.stderr)
        return 1
    # Memory: one fresh process per system and number of timers, so that
    # none reuses what an earlier round left to the allocator or a library.
    churn = [r for r in records if r["load"] == "churn"]
    if churn:
        print(f"memory: {args.binary} --memory SYSTEM --timers N, for each system and N",
              flush=True)
    for timers in sorted({r["timers"] for r in churn}):
        for system in systems_in_order(churn):
            probe = run([args.binary, "--memory", system, "--timers", str(timers)], quiet=True)
            if probe is None:
                return 1
            lines += probe
            records += [json.loads(line) for line in probe]
    if args.json:
        with open(args.json, "w") as f:
            f.write("\n".join(lines) + "\n")
    print_tables(records)
    return 0


def run(command, quiet=False):
    """The non-empty lines the command prints, or None if it failed."""
    if not quiet:
        print("command:", " ".join(command), flush=True)
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        print(f"{command[0]} failed with exit code {result.returncode}", file=sys.stderr)
        return None
    return [line for line in result.stdout.splitlines() if line.strip()]


if __name__ == "__main__":
    sys.exit(main())
