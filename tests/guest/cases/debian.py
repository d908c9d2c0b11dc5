"""Debian's own dynamically linked programs in the guest: `ls -l` and `id`,
`setfattr`/`getfattr`, `setpriv`, `top` and the stress tester, from the RAM disk tests/user/mkdebian.sh packs. One
boot runs the table of steps below (added to that RAM disk as /steps) and
each step's output must hold its patterns."""
import gzip
import re
from pathlib import Path

from guest import Case

CONSOLE = "earlyprintk=serial,ttyS0,115200 console=ttyS0 loglevel=5"
# busybox's shell runs its own applets before anything on the path:
# Debian's programs are named by their full paths.
BIN = "/usr/bin"
SETPRIV_TESTER = f"{BIN}/setpriv --reuid=1000 --regid=1000"
AS_TESTER = f"{SETPRIV_TESTER} --clear-groups"
LONG_NAME = "user." + "n" * 251  # 256 bytes: one past the limit

# name, command (run by busybox sh as root, stderr with stdout), patterns
# its output must hold. Every step also prints its exit status as "rc=N".
STEPS = [
    # Every call the listing makes answers; nothing says ENOSYS.
    ("ls_long", f"{BIN}/ls -l /usr/bin/ls /etc/passwd /proc/self/status; {BIN}/ls -la /proc/self/ > /dev/null",
     [r"^-rwxr-xr-x 1 root root +\d+ .* /usr/bin/ls$", r"^-rw-r--r-- 1 root root +\d+ .* /etc/passwd$",
      r"^-r--r--r-- 1 root root +0 .* /proc/self/status$", r"^rc=0$"]),
    ("id_root", f"{BIN}/id", [r"^uid=0\(root\) gid=0\(root\) groups=0\(root\)$"]),
    # setgroups, then the ids and the list as id and /proc show them.
    ("id_groups", f"{SETPRIV_TESTER} --groups=30,10,20 {BIN}/id",
     [r"^uid=1000\(tester\) gid=1000\(tester\) groups=1000\(tester\),10\(ten\),20\(twenty\),30\(thirty\)$"]),
    ("status_groups", f"{SETPRIV_TESTER} --groups=30,10,20 grep Groups /proc/self/status",
     [r"^Groups:\t10 20 30 $"]),
    ("id_no_groups", f"{AS_TESTER} {BIN}/id -G", [r"^1000$"]),
    # user.* on ramfs: set, read, dump, remove.
    ("user_attrs", "mkdir -p /data && touch /data/f && setfattr -n user.color -v blue /data/f && "
     "setfattr -n user.shape -v round /data/f && getfattr -d /data/f && setfattr -x user.shape /data/f && "
     "getfattr -n user.shape /data/f",
     [r'^user\.color="blue"$', r'^user\.shape="round"$', r"user\.shape: No such attribute$", r"^rc=1$"]),
    # trusted.* needs the administration capability: root sets and reads
    # it, an ordinary user may neither set it nor see it listed.
    ("trusted_root", "setfattr -n trusted.t -v 1 /data/f && getfattr -m - -d /data/f",
     [r'^trusted\.t="1"$', r'^user\.color="blue"$', r"^rc=0$"]),
    ("trusted_user", f"chown tester /data/f; {AS_TESTER} setfattr -n trusted.u -v 1 /data/f; "
     f"{AS_TESTER} getfattr -m - -d /data/f",
     [r"setfattr: /data/f: Operation not permitted$", r'^user\.color="blue"$']),
    # security.*: root only; security.capability checked and kept.
    ("security", "setfattr -n security.label -v x /data/f && getfattr -n security.label /data/f && "
     f"{AS_TESTER} setfattr -n security.other -v y /data/f",
     [r'^security\.label="x"$', r"setfattr: /data/f: Operation not permitted$"]),
    ("file_caps", "touch /data/p && setfattr -n security.capability -v 0x0000000200002000000000000000000000000000 "
     "/data/p && getfattr -e hex -n security.capability /data/p && "
     "setfattr -n security.capability -v 0x000000010000200000000000 /data/p",
     [r"^security\.capability=0x0000000200002000000000000000000000000000$",
      r"setfattr: /data/p: Invalid argument$"]),
    # The edges: absent names, names and values out of range.
    ("edges", f"getfattr -n user.none /data/f; setfattr -n {LONG_NAME} -v 1 /data/f; "
     "setfattr -n user.x -v 1 /proc/self/status; ln -s f /data/l; setfattr -h -n user.l -v 1 /data/l",
     [r"user\.none: No such attribute$", r"setfattr: /data/f: Numerical result out of range$",
      r"setfattr: /proc/self/status: Operation not supported$", r"setfattr: /data/l: Operation not permitted$"]),
    # The system calls' own table of edges.
    ("xattrtest", "/bin/xattrtest", [r"^xattrtest: all passed$", r"^rc=0$"]),
    # top looks its terminal up in the terminal database even in batch
    # mode: without one it exits 1, its message lost on the standard error
    # it sent to /dev/null itself. The RAM disk carries the database.
    ("top", f"{BIN}/top -b -n1 | head -12",
     [r"^top - \d+:\d+:\d+ up ", r"^Tasks: +\d+ total", r"^ *PID USER +PR +NI", r"^ +1 root +\d+ +\d+ "]),
    # stress-ng and its two dozen libraries load and run. Its stressors are
    # not run: each needs a shared anonymous mapping for its bookkeeping,
    # and those fail with ENODEV until shared memory is built.
    ("stress_ng", f"{BIN}/stress-ng --version", [r"^stress-ng, version \d+\.\d+\.\d+ \(", r"^rc=0$"]),
]


def steps_script() -> bytes:
    lines = []
    for name, command, _ in STEPS:
        lines.append(f"echo '@@ step {name}'")
        lines.append(f"( {command} ) 2>&1; echo \"rc=$?\"")
    lines.append("echo '@@ end'")
    return ("\n".join(lines) + "\n").encode()


def newc(entries) -> bytes:
    """A newc archive of (name, mode, data) entries and its trailer."""
    out = b""
    for ino, (name, mode, data) in enumerate([*entries, ("TRAILER!!!", 0, b"")], start=1):
        name_bytes = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0)
        head = b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
        out += head + b"\0" * (-len(head) % 4) + data + b"\0" * (-len(data) % 4)
    return out + b"\0" * (-len(out) % 512)


def debian_initrd(build: Path, tmp: Path) -> Path:
    """debian.cpio.gz with the steps appended as a second archive."""
    base = build / "debian.cpio.gz"
    if not base.exists():
        raise FileNotFoundError(f"{base}: not built (one of Debian's programs it packs is not installed?)")
    out = tmp / "debian-steps.cpio.gz"
    out.write_bytes(base.read_bytes() + gzip.compress(newc([("steps", 0o100644, steps_script())])))
    return out


def step_outputs(text: str) -> dict:
    """Each step's lines, by name, from the console."""
    text = text.replace("\r", "")
    parts = re.split(r"^@@ step (\S+)\n", text, flags=re.M)
    outputs = {}
    for i in range(1, len(parts) - 1, 2):
        outputs[parts[i]] = parts[i + 1].split("@@ end")[0]
    return outputs


def check_steps(text, _arrival):
    outputs = step_outputs(text)
    failures = []
    for name, _, patterns in STEPS:
        if name not in outputs:
            failures.append(f"step {name}: did not run")
            continue
        failures += [f"step {name}: {p!r} not in {outputs[name]!r}" for p in patterns
                     if not re.search(p, outputs[name], re.M)]
    return failures


CASES = [
    # One CPU: the programs' answers do not depend on the CPU count, and
    # the boot is heavy under emulation.
    Case("debian_userland", image="zippet", append=CONSOLE, initrd=debian_initrd, timeout=240, one_cpu=True,
         expect=[r"debian: steps start", r"debian: done"], until=r"debian: done",
         forbid=[r"Function not implemented", r"Oops", r"BUG:", r"WARNING", r"Kernel panic"],
         host_checks=[check_steps]),
]
