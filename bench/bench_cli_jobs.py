"""`tarnwell verify --jobs`: worker processes against one process, on many small packages.

200 wvp-0.2 packages of ten statements each (one issuer signature, a
two-key registry) are written to a temporary folder and verified by the
command line with the default summaries, standard output to /dev/null. Each
round runs every case once, in turn, so load from elsewhere hits them alike;
the best round of each is kept. Two figures per case:

- command: the whole run as a user sees it (interpreter start and imports
  included, about the same for every case);
- in-process: `tarnwell.cli.main` alone, timed inside the process, which is
  what --jobs can speed up.

"2 jobs, as before" is --jobs as it was: a process pool
(concurrent.futures) to which each package is sent on its own; it is the
peer the batched, forked workers are measured against. Target: 2 jobs at
least 1.6x one job (in-process).

The machine's own speed-up is measured beside it, in the same rounds: a
fixed CPU-bound loop in one process, then the same loop in two processes at
once. On a machine whose second core is taken by other work it is near 1x,
and no --jobs can beat it; the last column is --jobs's speed-up as a share
of it.

Run: .venv/bin/python bench/bench_cli_jobs.py [--quick | --rounds N]
(on a machine shared with other work, more rounds find quieter moments).
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import package_builder as pb  # noqa: E402
from timing import machine_loops  # noqa: E402

QUICK = "--quick" in sys.argv
PACKAGES = 200
STATEMENTS = 10
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3 if QUICK else 9

# Runs the command in-process and prints how long main() took, to standard error.
TIMED = """
import os, sys, time
import tarnwell.cli, tarnwell.verifying as v
if sys.argv[1] == "before":  # the process pool, each package sent on its own
    v.batches = lambda tasks, jobs: [[t] for t in tasks]
    v.forked = v.pooled
t = time.perf_counter()
status = tarnwell.cli.main(sys.argv[2:])
print(time.perf_counter() - t, file=sys.stderr)
sys.exit(status)
"""

CASES = {
    "1 job": ("batched", "1"),
    "2 jobs": ("batched", "2"),
    "2 jobs, as before": ("before", "2"),
}


def write_packages(folder: Path) -> list[str]:
    (folder / "registry.json").write_bytes(pb.trust())
    names = []
    for i in range(PACKAGES):
        draft = pb.Draft(evidence=[pb.order(i * STATEMENTS + k + 1) for k in range(STATEMENTS)], claim_id=pb.uuid(100000 + i))
        path = folder / f"p{i:03d}.json"
        path.write_bytes(pb.enc(pb.signed_package(draft)))
        names.append(str(path))
    return names


def once(names: list[str], folder: Path, mode: str, jobs: str) -> tuple[float, float]:
    argv = [sys.executable, "-c", TIMED, mode, "verify", *names, "--trust", str(folder / "registry.json"), "--jobs", jobs]
    t = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=os.environ, timeout=600)
    command = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"verify failed ({r.returncode}): {r.stderr.decode()[-400:]}")
    return command, float(r.stderr.decode().split()[-1])


def main() -> None:
    print(f"cores: {os.cpu_count()}, load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        names = write_packages(folder)
        size = sum(os.path.getsize(n) for n in names) / len(names)
        print(f"{PACKAGES} packages of {STATEMENTS} statements, {size / 1024:.1f} KiB each")
        best = {case: (float("inf"), float("inf")) for case in CASES}
        spin_one, spin_two = float("inf"), float("inf")
        for _ in range(ROUNDS):
            for case, (mode, jobs) in CASES.items():
                command, inside = once(names, folder, mode, jobs)
                best[case] = (min(best[case][0], command), min(best[case][1], inside))
            one_loop, two_loops = machine_loops()
            spin_one, spin_two = min(spin_one, one_loop), min(spin_two, two_loops)
        machine = 2 * spin_one / spin_two
        print(f"the machine: one loop {spin_one * 1e3:.0f} ms, two loops in two processes {spin_two * 1e3:.0f} ms: "
              f"2 processes do {machine:.2f}x the work of one")
        one = best["1 job"]
        print(f"{'case':30s} {'command':>9s} {'in-process':>11s} {'packages/s':>11s}"
              f" {'vs 1 job: command':>18s} {'in-process':>11s} {'of the machine':>15s}")
        for case, (command, inside) in best.items():
            print(f"{case:30s} {command * 1e3:7.0f}ms {inside * 1e3:9.0f}ms {PACKAGES / inside:11.0f}"
                  f" {one[0] / command:17.2f}x {one[1] / inside:10.2f}x {one[1] / inside / machine:14.0%}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
