"""Pins a benchmark and everything it starts to two CPUs.

On a virtual machine every wake-up of a thread on another CPU is slow: a
client, wineserver and a stand-in server that bounce between CPUs spend more
time waking each other than working. A benchmark pins itself before it starts
anything; the network bed, the stand-in servers, the bridge host, Wine and
wineserver (which the first Wine process of a fresh prefix starts, so it is
pinned too) inherit the CPU set. The two CPUs chosen are the two least busy
over a short sample, as the machine may be shared.

    VLM_BENCH_CPUS=2,3   the CPUs to use (a comma-separated list)
    VLM_BENCH_CPUS=all   no pinning"""

import os
import time


def _busy_times():
    """CPU number -> (busy, total) jiffies from /proc/stat."""
    times = {}
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            name, *fields = line.split()
            if not name.startswith("cpu") or name == "cpu":
                continue
            values = [int(v) for v in fields]
            idle = values[3] + values[4]  # idle and iowait
            times[int(name[3:])] = (sum(values) - idle, sum(values))
    return times


def least_busy(allowed, count, sample_seconds=0.5):
    before = _busy_times()
    time.sleep(sample_seconds)
    after = _busy_times()

    def load(cpu):
        busy = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return busy / total if total else 0.0

    return sorted(sorted(allowed), key=load)[:count]


def pin_two():
    """Pins this process (and so its future children) to two CPUs when it may
    use more than two; returns a line that says what was done."""
    allowed = os.sched_getaffinity(0)
    wanted = os.environ.get("VLM_BENCH_CPUS", "")
    if wanted == "all":
        return f"CPUs: not pinned ({len(allowed)} usable)"
    if wanted:
        cpus = [int(c) for c in wanted.split(",")]
        how = "from VLM_BENCH_CPUS"
    elif len(allowed) > 2:
        cpus = least_busy(allowed, 2)
        how = "the two least busy of %d over 0.5 s" % len(allowed)
    else:
        return f"CPUs: not pinned (only {len(allowed)} usable)"
    os.sched_setaffinity(0, cpus)
    return "CPUs: Wine, wineserver, the stand-ins and the bridge pinned to %s (%s)" % (
        ",".join(str(c) for c in cpus), how)
