"""What the benchmarks share: a process's CPU time, a whole process tree's,
its threads' CPU time and wake-ups, the process tree below a program read
from /proc, a process's name, and a private Xvfb."""
import os
import subprocess
import time


def cpu_seconds(pid):
    """CPU time of `pid` so far, every thread counted, ended ones included.

    Read from the process's own CPU clock, which counts nanoseconds; the
    times in /proc/PID/stat move in 10 ms ticks, too coarse for a process
    that uses a tenth of a percent of a core over half a minute. A process
    that has ended is an error, never a figure."""
    try:
        return time.clock_gettime((~pid << 3) | 2)  # the kernel's CPUCLOCK_SCHED clock of a whole process
    except OSError as error:
        raise RuntimeError(f"process {pid} has ended; its CPU time cannot be read") from error


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def ended_children_seconds(pid):
    """CPU time of the children of `pid` that have ended and been reaped
    (cutime and cstime). The kernel sums them to the nanosecond; only the
    reading is rounded to a tick, once, not per child."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / CLOCK_TICKS


def tree_cpu_seconds(pid):
    """CPU time of `pid` and everything below it so far: the live processes'
    own clocks and the time of every child that has ended, so a program
    started once a second counts too. The difference of two readings is the
    tree's CPU in between."""
    total = 0.0
    for p in tree(pid):
        try:
            total += cpu_seconds(p) + ended_children_seconds(p)
        except (RuntimeError, OSError):
            # Ended between the listing and the reading: its parent counts it.
            pass
    return total


def threads(pid):
    """{thread id: (name, CPU seconds, wake-ups)} of `pid`'s live threads;
    the wake-ups are the thread's voluntary context switches, one each time
    it waited and was woken."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            with open(base + "/schedstat") as f:
                on_cpu_ns = int(f.read().split()[0])
            with open(base + "/status") as f:
                woken = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration, ValueError, IndexError):
            continue
        out[int(tid)] = (name, on_cpu_ns / 1e9, woken)
    return out


def thread_use(before, after, seconds):
    """{name: (CPU % of one core, wake-ups a second)} between two `threads`
    readings, threads of one name summed; a thread that started in between
    counts from 0."""
    use = {}
    for tid, (name, cpu, woken) in after.items():
        _, cpu0, woken0 = before.get(tid, (name, 0.0, 0))
        percent, rate = use.get(name, (0.0, 0.0))
        use[name] = (percent + 100 * (cpu - cpu0) / seconds, rate + (woken - woken0) / seconds)
    return use


def tree(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def start_xvfb():
    """An Xvfb on a display number nobody uses: (the process, ":N")."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()
