#!/usr/bin/env python3
"""Runs every fuzz target of a libFuzzer tree (scripts/bench fuzz) for the same CPU budget.

usage: run_fuzz.py TREE SECONDS [--keep-corpus] [TARGET...]

TREE is a build folder configured with -DTAVORO_LIBFUZZER=ON whose fuzz programs are built;
its fuzz-targets.txt lists each target with its corpus in the repository. Each target starts
from a working copy of that corpus (TREE/fuzz-work/NAME, kept between runs, so later runs go on
from what earlier ones found) and runs until it has used SECONDS of CPU time, however busy the
machine is (then it is interrupted, and prints its final figures).
Prints one line per target: CPU seconds, executions, covered edges, features, corpus size and
crashes; a crash's input is kept in TREE/fuzz-crashes. Exits 1 when any target crashed.
With --keep-corpus, the fewest of a target's finds that reach every edge its corpus in the
repository does not are added to that corpus (libFuzzer's -set_cover_merge=1 on edges alone), for
the suite to run from then on; a corpus the build makes (the test fonts) is left as it is.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

# libFuzzer's exit code when it was interrupted (-interrupted_exitcode's default).
INTERRUPTED = 72


def read_targets(tree):
    targets = []
    with open(os.path.join(tree, "fuzz-targets.txt")) as listing:
        for line in listing:
            fields = line.split()
            if fields:
                targets.append((fields[0], fields[1], fields[2] if len(fields) > 2 else ""))
    return targets


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cpu_seconds_of(pid):
    """User and system time of a running process, all its threads; None once it has ended."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_for_cpu_seconds(command, cwd, log, seconds):
    """Runs the command until it ends or has used the CPU seconds, then interrupts it."""
    # The wall-clock cap only keeps a starved run from going on for ever.
    process = subprocess.Popen(command + ["-max_total_time=%d" % (seconds * 20)], cwd=cwd, stdout=log,
                               stderr=subprocess.STDOUT)
    while process.poll() is None:
        used = cpu_seconds_of(process.pid)
        if used is not None and used >= seconds:
            process.send_signal(signal.SIGINT)
            break
        time.sleep(0.1)
    return process.wait()


def run_target(tree, name, binary_dir, corpus, seconds):
    work = os.path.join(tree, "fuzz-work", name)
    os.makedirs(work, exist_ok=True)
    if corpus and os.path.isdir(corpus):
        for entry in os.listdir(corpus):
            source = os.path.join(corpus, entry)
            if os.path.isfile(source) and entry != "made":
                shutil.copyfile(source, os.path.join(work, "seed-" + entry))
    crashes_dir = os.path.join(tree, "fuzz-crashes")
    os.makedirs(crashes_dir, exist_ok=True)
    before = set(os.listdir(crashes_dir))
    log_path = os.path.join(tree, "fuzz-work", name + ".log")
    command = [
        os.path.join(binary_dir, name + "_fuzz"),
        "-print_final_stats=1",
        "-timeout=10",
        "-rss_limit_mb=2048",
        "-max_len=65536",
        "-artifact_prefix=" + os.path.join(crashes_dir, name + "-"),
        work,
    ]
    cpu_before = children_cpu_seconds()
    with open(log_path, "w") as log:
        returncode = run_for_cpu_seconds(command, binary_dir, log, seconds)
    cpu = children_cpu_seconds() - cpu_before
    with open(log_path, errors="replace") as log:
        text = log.read()
    stat = lambda key: int((re.findall(r"stat::%s:\s*(\d+)" % key, text) or ["0"])[-1])
    progress = re.findall(r"#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)", text)
    edges, features, corpus_size = (progress[-1][1:] if progress else ("0", "0", "0"))
    new_artifacts = sorted(set(os.listdir(crashes_dir)) - before)
    crashes = len(new_artifacts) if new_artifacts else (1 if returncode not in (0, INTERRUPTED) else 0)
    return {
        "name": name,
        "cpu": cpu,
        "executions": stat("number_of_executed_units"),
        "edges": int(edges),
        "features": int(features),
        "corpus": int(corpus_size),
        "crashes": crashes,
        "artifacts": new_artifacts,
        "log": log_path,
    }


SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def keep_corpus(tree, name, binary_dir, corpus):
    """Adds to the kept corpus the fewest inputs of the target's working copy that cover every
    edge it lacks; answers how many were added, None for a corpus outside the repository."""
    if not os.path.abspath(corpus).startswith(SOURCE_ROOT + os.sep) or os.path.abspath(corpus).startswith(tree):
        return None
    work = os.path.join(tree, "fuzz-work", name)
    before = len(os.listdir(corpus))
    with open(os.path.join(tree, "fuzz-work", name + ".merge.log"), "w") as log:
        subprocess.run([os.path.join(binary_dir, name + "_fuzz"), "-set_cover_merge=1", "-use_counters=0",
                        "-timeout=10", "-rss_limit_mb=2048", "-max_len=65536", corpus, work], cwd=binary_dir,
                       stdout=log, stderr=subprocess.STDOUT, check=False)
    return len(os.listdir(corpus)) - before


def main():
    arguments = sys.argv[1:]
    keep = "--keep-corpus" in arguments
    arguments = [argument for argument in arguments if argument != "--keep-corpus"]
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    tree, seconds, wanted = os.path.abspath(arguments[0]), int(arguments[1]), set(arguments[2:])
    targets = [t for t in read_targets(tree) if not wanted or t[0] in wanted]
    print("%-18s %8s %12s %8s %9s %7s %8s" % ("target", "cpu s", "executions", "edges", "features", "corpus",
                                              "crashes"))
    crashed = False
    for name, binary_dir, corpus in targets:
        row = run_target(tree, name, binary_dir, corpus, seconds)
        print("%-18s %8.1f %12d %8d %9d %7d %8d" % (row["name"], row["cpu"], row["executions"], row["edges"],
                                                     row["features"], row["corpus"], row["crashes"]), flush=True)
        for artifact in row["artifacts"]:
            print("  crash input: %s (log %s)" % (os.path.join(tree, "fuzz-crashes", artifact), row["log"]))
        if row["crashes"] and not row["artifacts"]:
            print("  ended with a failure (log %s)" % row["log"])
        kept = keep_corpus(tree, name, binary_dir, corpus) if keep and corpus and not row["crashes"] else None
        if kept is not None:
            print("  kept %d new inputs in %s" % (kept, os.path.relpath(corpus, SOURCE_ROOT)), flush=True)
        crashed = crashed or row["crashes"] > 0
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
