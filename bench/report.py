#!/usr/bin/env python3
"""Runs the library-versus-raw benchmarks and checks the ratios.

    report.py BENCHMARK_BINARY [--cpu N] [--repetitions R] [--min-time S]
              [--json FILE]

Pins the benchmark binary to one core with taskset, runs every benchmark R
times in random interleaving, and prints, per operation, the median time of
the library call and of its raw baseline, their ratio, the ratio's bound and
the allocations per operation. Exits 1 when a ratio is over its bound.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Highest accepted ratio of library median to raw median, per operation.
# Operations missing here are reported without a bound.
BOUNDS = {
    "SteadyClock::Now": 1.10,
    "SystemClock::Now": 1.10,
    "Chronometer::GetCurrentTimeStamp": 1.15,
    "TimerSimple scope": 1.10,
    "ClockFactory::CreateSteadyClock": 1.30,
    "ClockFactory::CreateSystemClock": 1.30,
    "ClockFactory::CreateChronometer": 1.30,
}


def default_cpu():
    """The highest-numbered core this process may run on."""
    return max(os.sched_getaffinity(0))


def run_benchmarks(binary, cpu, repetitions, min_time, json_path):
    command = [
        binary,
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
        f"--benchmark_min_time={min_time}",
        f"--benchmark_out={json_path}",
        "--benchmark_out_format=json",
        "--benchmark_format=console",
    ]
    if shutil.which("taskset"):
        command = ["taskset", "-c", str(cpu)] + command
    else:
        os.sched_setaffinity(0, {cpu})
    print("$ " + " ".join(command), flush=True)
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        sys.exit(f"benchmark binary failed with status {run.returncode}")
    with open(json_path) as file:
        return json.load(file)


def medians(results):
    """{operation: {"library"|"raw": (ns, allocations)}} in registration order."""
    table = {}
    for entry in sorted(results["benchmarks"], key=lambda entry: entry["family_index"]):
        if entry.get("aggregate_name") != "median":
            continue
        operation, _, side = entry["run_name"].rpartition("/")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
        table.setdefault(operation, {})[side] = (entry["cpu_time"] * scale, entry.get("allocs"))
    return table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--cpu", type=int, default=default_cpu())
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--min-time", type=float, default=0.05)
    parser.add_argument("--json", help="keep the benchmark's JSON output here")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        json_path = args.json or os.path.join(directory, "results.json")
        results = run_benchmarks(args.binary, args.cpu, args.repetitions, args.min_time, json_path)

    context = results["context"]
    print(f"clock source: {context.get('clocksource')}, compiler: {context.get('compiler')}, "
          f"cpu {args.cpu}, {args.repetitions} repetitions, medians of CPU time")
    if context.get("allocation_counting") != "on":
        print("note: allocation counting is off (replaced allocator); counts are not exact")

    header = ("operation", "library ns", "raw ns", "ratio", "bound", "allocs lib", "allocs raw")
    rows = []
    failures = []
    for operation, sides in medians(results).items():
        library_ns, library_allocs = sides["library"]
        raw_ns, raw_allocs = sides["raw"]
        ratio = library_ns / raw_ns
        bound = BOUNDS.get(operation)
        over = bound is not None and ratio > bound
        if over:
            failures.append(operation)
        rows.append((operation, f"{library_ns:.2f}", f"{raw_ns:.2f}",
                     f"{ratio:.3f}" + (" !" if over else ""),
                     f"{bound:.2f}" if bound else "-",
                     f"{library_allocs:g}", f"{raw_allocs:g}"))

    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(
        cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))
    ) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))

    if failures:
        print("over bound: " + ", ".join(failures))
        return 1
    print("all ratios within their bounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
