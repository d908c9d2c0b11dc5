"""Pseudo terminals from user space: the test programs' archive followed by
a second one with /dev/pts and /dev/ptmx (5,2): ptytest mounts devpts on
/dev/pts and drives pairs through /dev/ptmx."""
from pathlib import Path

from guest import Case

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"


def newc_member(name: str, mode: int, rdevmajor: int = 0, rdevminor: int = 0, nlink: int = 1) -> bytes:
    fields = [0, mode, 0, 0, nlink, 0, 0, 0, 0, rdevmajor, rdevminor, len(name) + 1, 0]
    head = b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
    return head + b"\0" * (-len(head) % 4)


def with_dev_nodes(build: Path, tmp: Path) -> Path:
    """user-tests.cpio with dev/pts and dev/ptmx appended as a second archive."""
    extra = (newc_member("dev", 0o040755, nlink=2) + newc_member("dev/pts", 0o040755, nlink=2) +
             newc_member("dev/ptmx", 0o020666, 5, 2) + newc_member("TRAILER!!!", 0))
    out = tmp / "ptytest.cpio"
    out.write_bytes((build / "user-tests.cpio").read_bytes() + extra)
    return out


CASES = [
    Case("tty_pty_pairs", image="zippet", append=f"{CONSOLE} rdinit=/bin/ptytest", initrd=with_dev_nodes,
         expect=[r"Run /bin/ptytest as init process\n", r"check mount devpts on /dev/pts: ok\n",
                 r"check TIOCGPTPEER opens the slave: ok\n",
                 r"check slave node removed when the master closes: ok\n",
                 r"check a reader blocked on the slave wakes at the hang-up: ok\n",
                 r"check the master reads what the slave wrote before closing: ok\n",
                 r"check remount with a bogus option fails and changes nothing: ok\n", r"ptytest: all passed\n",
                 r"Attempted to kill init! exitcode=0x00000000"],
         # The kernel's line goes straight to the port, ahead of program
         # output still queued in the terminal: anywhere will do.
         host_checks=[lambda text, _: [] if "devpts: called with bogus options\n" in text
                      else ["no \"devpts: called with bogus options\" line"]],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED"],
         until=r"Attempted to kill init! exitcode=0x[0-9a-f]{8}", timeout=90),
]

# The busybox archive: its /init mounts devpts on /dev/pts and makes /dev/ptmx.
CASES += [
    Case("tty_pty_shell_nodes", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz",
         feed=(r"# ", b"ls /dev/pts; ls -l /dev/ptmx; exit 0\r"),
         expect=[r"\nptmx\r?\n", r"crw-rw-rw- +1 0 +0 +5, +2 .*/dev/ptmx", r"Attempted to kill init! exitcode=0x00000000"],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection"],
         until=r"Attempted to kill init! exitcode=0x[0-9a-f]{8}", timeout=120),
]
