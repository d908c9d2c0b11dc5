#!/usr/bin/env python3
"""Runs the benchmark programs several times and prints each figure beside
its peer: the median over the runs of each case, and the speed ratio

    ratio = peer time / our time   (above 1: ours is faster)

taken from items per second where a case counts items (the threaded cases
count all threads' items), else from the time per iteration. The machine may
be shared, hence medians of whole runs rather than one long run. Threaded
cases also show the ratio of processor time per iteration ("cpu"): on a
shared machine their wall-clock figures depend on how many of their threads
the host runs at once, while the processor time counts the work each
iteration did, waiting on other threads' cache lines included.

    bench/ratios.py [--build build] [--runs 5] [--filter REGEX] [programs...]

Programs are named without the bench_ prefix (crc, kmalloc, ...); all by
default. --json FILE keeps the medians and ratios; --record FILE appends
the run's whole table to FILE in Markdown under a heading naming the run
(--label TEXT, the commit and the date), so that a document keeps one full
table per run.
"""

import argparse
import datetime
import json
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

# Per program: (our case, peer case) patterns; the peer is the template
# filled with the groups of our case's match.
PAIRS = {
    "area_tree": [(r"find_vma/maple/(\d+)", r"find_vma/std_map/\1")],
    "crc": [
        (r"BM_crc32_tarvo/(\d+)", r"BM_crc32_zlib/\1"),
        (r"BM_crc32c_tarvo/(\d+)", r"BM_crc32c_slice8/\1"),
        (r"BM_crc32c_tarvo/(\d+)", r"BM_crc32c_instruction/\1"),
    ],
    "fmt": [(r"BM_(\w+)_tarvo", r"BM_\1_libc")],
    "kmalloc": [(r"BM_kmalloc_(\w+)/(.*)", r"BM_malloc_\1/\2")],
    "page_alloc": [(r"buddy/(\d+)", r"plain_buddy/\1")],
    "locking": [
        (r"BM_mutex_tarvo", r"BM_mutex_std"),
        (r"BM_spinlock_tarvo", r"BM_spinlock_ticket"),
        (r"BM_spinlock_tarvo", r"BM_spinlock_tas"),
    ],
    "printk": [(r"BM_printk_store/(.*)", r"BM_snprintf_same_line/\1")],
    "pty": [(r"BM_pty_tarvo/(\d+)", r"BM_pty_host/\1")],
    "random": [(r"BM_random_tarvo/(\d+)", r"BM_random_chacha20/\1")],
    "sched": [
        (r"EevdfPick/(\d+)", r"OrderedSetPick/\1/0"),
        (r"EevdfPickDescent/(\d+)", r"OrderedSetPick/\1/1"),
    ],
    "rhashtable": [(r"BM_rhashtable_(\w+)/(.*)", r"BM_unordered_map_\1/\2")],
    "dcache": [(r"BM_dcache_path_lookup", r"BM_unordered_map_path_lookup")],
    "devices": [
        (r"BM_device_add_remove/(\d+)", r"BM_dir_tree_add_remove/\1/1"),
        (r"BM_kobject_add_remove/(\d+)", r"BM_dir_tree_add_remove/\1/0"),
    ],
    "sort": [
        (r"BM_sort_tarvo/(\d+)", r"BM_sort_qsort/\1"),
        (r"BM_sort_tarvo/(\d+)", r"BM_sort_std/\1"),
        (r"BM_list_sort_tarvo/(\d+)", r"BM_list_sort_std/\1"),
    ],
    "trees": [
        (r"(\w+)/(xarray|maple)/(\d+)", r"\1/std_map/\3"),
        (r"(\w+)/(xarray|maple)/(\d+)", r"\1/std_unordered_map/\3"),
    ],
    "wq": [(r"BM_wq_queue_run", r"BM_threadpool_queue_run")],
    "xz": [
        (r"BM_tarvo_decode_single(.*)", r"BM_liblzma_stream_buffer_decode\1"),
        (r"BM_tarvo_decode_process(.*)", r"BM_xz_tool_decode\1"),
    ],
}


def run_once(program: Path, filt: str):
    """{case: (real time per iteration in ns, items per second or None)}"""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [str(program), f"--benchmark_out={out.name}", "--benchmark_out_format=json"]
        if filt:
            cmd.append(f"--benchmark_filter={filt}")
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       cwd=program.parent)
        report = json.load(open(out.name))
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    cases = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            # Programs that repeat a case themselves report its median.
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"]
        else:
            name = b["name"]
        unit = scale[b.get("time_unit", "ns")]
        cases[name] = (b["real_time"] * unit, b.get("items_per_second"), b["cpu_time"] * unit)
    return cases


def medians(runs):
    names = []
    for run in runs:
        names += [n for n in run if n not in names]
    result = {}
    for name in names:
        times = [run[name][0] for run in runs if name in run]
        rates = [run[name][1] for run in runs if name in run and run[name][1]]
        cpu = [run[name][2] for run in runs if name in run]
        result[name] = (statistics.median(times), statistics.median(rates) if rates else None,
                        statistics.median(cpu))
    return result


def pairs_of(program: str, cases):
    for ours, peer_template in PAIRS.get(program, []):
        for name in cases:
            m = re.fullmatch(ours, name)
            if not m:
                continue
            peer = m.expand(peer_template)
            if peer in cases:
                yield name, peer


def ratio(ours, peer):
    if ours[1] and peer[1]:
        return ours[1] / peer[1]
    return peer[0] / ours[0]


def run_heading(label: str, runs: int) -> str:
    """The Markdown heading of a recorded run: label, commit, date, runs."""
    top = Path(__file__).resolve().parent.parent
    commit = subprocess.run(["git", "-C", str(top), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", str(top), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    date = datetime.date.today().isoformat()
    return f"### {label or 'Run'}: {commit}{'+' if dirty else ''}, {date}, median of {runs} runs"


def record(path: str, heading: str, kept, unpaired):
    """Appends one full table of the run to the Markdown file at path."""
    lines = ["", heading, "",
             "| program | case | ours ns | peer | peer ns | ratio |",
             "|---|---|---:|---|---:|---:|"]
    for program, rows in kept.items():
        for row in rows:
            lines.append(f"| {program} | {row['case']} | {row['ours_ns']:.1f} | {row['peer']} | "
                         f"{row['peer_ns']:.1f} | {row['ratio']:.2f} |")
        for name, t in unpaired.get(program, []):
            lines.append(f"| {program} | {name} | {t:.1f} | (no peer) | | |")
    with open(path, "a") as out:
        out.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--filter", default="")
    ap.add_argument("--json")
    ap.add_argument("--record", metavar="FILE")
    ap.add_argument("--label", default="")
    ap.add_argument("programs", nargs="*")
    args = ap.parse_args()

    programs = args.programs or sorted(PAIRS)
    kept = {}
    unpaired = {}
    status = 0
    for program in programs:
        path = (Path(args.build) / "bench" / f"bench_{program}").resolve()
        if not path.exists():
            print(f"ratios: {path} not built", file=sys.stderr)
            status = 1
            continue
        cases = medians([run_once(path, args.filter) for _ in range(args.runs)])
        print(f"\n{program}: median of {args.runs} runs; ratio = peer time / our time")
        print(f"  {'case':<46}{'ours ns':>12}  {'peer':<40}{'peer ns':>12}{'ratio':>8}{'cpu':>8}")
        rows = []
        for ours, peer in pairs_of(program, cases):
            r = ratio(cases[ours], cases[peer])
            row = {"case": ours, "peer": peer, "ours_ns": cases[ours][0], "peer_ns": cases[peer][0], "ratio": r}
            cpu = ""
            if "threads:" in ours:
                row["cpu_ratio"] = cases[peer][2] / cases[ours][2]
                cpu = f"{row['cpu_ratio']:>8.2f}"
            rows.append(row)
            print(f"  {ours:<46}{cases[ours][0]:>12.1f}  {peer:<40}{cases[peer][0]:>12.1f}{r:>8.2f}{cpu}")
        paired = {row["case"] for row in rows} | {row["peer"] for row in rows}
        for name, (t, _, _) in cases.items():
            if name not in paired:
                print(f"  {name:<46}{t:>12.1f}  (no peer)")
                unpaired.setdefault(program, []).append((name, t))
        kept[program] = rows
    if args.json:
        Path(args.json).write_text(json.dumps(kept, indent=1))
    if args.record:
        record(args.record, run_heading(args.label, args.runs), kept, unpaired)
    return status


if __name__ == "__main__":
    sys.exit(main())
