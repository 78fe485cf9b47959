"""What the speed table scripts share: their log, the processor's name, the
machine's load, a command's output (a failed command ends the script with
its error) and the JSON lines of an output."""
import json
import subprocess
import sys


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def run(cmd):
    log("+ " + " ".join(cmd))
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}):\n{p.stderr}")
    return p.stdout


def json_lines(text):
    return [json.loads(l) for l in text.splitlines() if l.startswith("{")]


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def pct(x):
    """A share as a whole percentage."""
    return f"{100 * x:.0f}%"


def mark(ok):
    """A target's table cell: met or a miss in bold."""
    return "met" if ok else "**miss**"
