"""What the benchmarks share: a process's CPU time, the process tree below a
program read from /proc, a process's name, and a private Xvfb."""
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
