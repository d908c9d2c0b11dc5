#!/usr/bin/env python3
"""Guest tests: boot an image under QEMU, capture the serial console, check it.

Cases are rows of `CASES` lists in tests/guest/cases/*.py (see docs/testing.md).

    guest.py list                          names of all cases
    guest.py list --smp4                   names of their runs on four CPUs
    guest.py run --build DIR NAME [-v]     run one case; exit 0 when it passes
"""

import argparse
import codecs
import importlib.util
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable, Optional, Union

HERE = Path(__file__).resolve().parent
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
DEBUG_EXIT_PORT = 0xF4


@dataclass
class Case:
    name: str
    # "zippet", "zippet-test", a path relative to the build directory, or a
    # callable (build_dir, tmp_dir) -> path that makes a variant.
    image: Union[str, Callable[[Path, Path], Path]] = "zippet"
    append: str = "earlyprintk=serial,ttyS0,115200"
    qemu_args: list = field(default_factory=list)
    memory: str = "256M"
    cpu: str = "qemu64"
    firmware: str = "bios"  # or "ovmf"
    initrd: Optional[Union[str, Callable[[Path, Path], Path]]] = None
    expect: list = field(default_factory=list)   # regexes, in order
    forbid: list = field(default_factory=list)   # regexes that must not appear
    until: Optional[str] = None                  # stop QEMU once this appears
    exit: Optional[int] = None                   # expected isa-debug-exit code
    timeout: float = 60.0
    # (regex, bytes): once the regex appears, the bytes are written to the
    # guest's serial line.
    feed: Optional[tuple] = None
    # (regex, command): once the regex appears, the command is given to
    # QEMU's human monitor (through QMP), as a user at the monitor would.
    monitor: Optional[tuple] = None
    # Checks against the host: each is called with the console text and a
    # function giving the host's wall time (time.time()) at which a text
    # position arrived; each returns a list of failures.
    host_checks: list = field(default_factory=list)
    # A conversation over the serial line: called with a pexpect child
    # (QEMU's console on pipes, decoded as UTF-8) once QEMU runs; it types
    # and expects, and returns a list of failures. `forbid` is then checked
    # against everything the console printed.
    session: Optional[Callable] = None
    # The case runs a second time on four CPUs, where several CPUs matter
    # (work or faults that cross CPUs). None: as its table says (a table's
    # module-level SMP4 = True; absent, False). A case whose qemu_args choose
    # their own "-smp" runs only as written.
    smp4: Optional[bool] = None
    # The case runs only as written even in a table whose cases run twice: it
    # makes sense on one CPU only, or is too heavy to run twice.
    one_cpu: bool = False


class Lazy:
    """Arguments or expectations made at run time: the harness reads a case's
    image first and its qemu_args and expect later, so a callable image can
    leave here what the others need."""

    def __init__(self, make):
        self.make = make
        self.build = None

    def image_then(self, image):
        def make(build: Path, tmp: Path) -> Path:
            self.build = build
            return image(build, tmp) if callable(image) else build / image
        return make

    def __iter__(self):
        return iter(self.make(self.build))


SMP4_SUFFIX = "_smp4"


class ArgsThen:
    """A case's qemu_args followed by more, read only when QEMU starts: a
    table may give an object whose arguments its image callable makes."""

    def __init__(self, args, more):
        self.args = args
        self.more = list(more)

    def __iter__(self):
        return iter([*self.args, *self.more])


def smp4_variant(case: Case) -> Optional[Case]:
    """The case's second run, on four CPUs, or None when it has only one."""
    # Arguments made at run time choose no CPU count.
    if not case.smp4 or case.one_cpu or (isinstance(case.qemu_args, list) and "-smp" in case.qemu_args):
        return None
    return replace(case, name=case.name + SMP4_SUFFIX, qemu_args=ArgsThen(case.qemu_args, ["-smp", "4"]))


def load_cases():
    """The cases of the tables, by name."""
    cases = {}
    sys.path.insert(0, str(HERE))
    for path in sorted((HERE / "cases").glob("*.py")):
        spec = importlib.util.spec_from_file_location(f"cases_{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        table_smp4 = getattr(module, "SMP4", False)
        for case in getattr(module, "CASES", []):
            if case.name in cases:
                raise SystemExit(f"duplicate guest case name {case.name} in {path}")
            cases[case.name] = case if case.smp4 is not None else replace(case, smp4=table_smp4)
    return cases


def smp4_cases(cases: dict) -> dict:
    """The four-CPU runs of the cases, by name."""
    variants = {}
    for case in cases.values():
        variant = smp4_variant(case)
        if variant is None:
            continue
        if variant.name in cases:
            raise SystemExit(f"guest case {variant.name} has the name of the four-CPU run of {case.name}")
        variants[variant.name] = variant
    return variants


def resolve(thing, build: Path, tmp: Path) -> Path:
    if callable(thing):
        return Path(thing(build, tmp))
    path = Path(thing)
    return path if path.is_absolute() else build / path


def qemu_command(case: Case, build: Path, tmp: Path):
    cmd = [
        "qemu-system-x86_64", "-machine", "pc", "-cpu", case.cpu, "-m", case.memory,
        "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "stdio",
        "-no-reboot", "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
        "-kernel", str(resolve(case.image, build, tmp)), "-append", case.append,
    ]
    if case.initrd is not None:
        cmd += ["-initrd", str(resolve(case.initrd, build, tmp))]
    if case.monitor:
        cmd += ["-qmp", f"unix:{tmp / 'qmp.sock'},server=on,wait=off"]
    if case.firmware == "ovmf":
        vars_copy = tmp / "OVMF_VARS.fd"
        shutil.copyfile(OVMF_VARS, vars_copy)
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    return cmd + list(case.qemu_args)


class Console:
    """The serial console's text, decoded once as the bytes arrive (a
    character split between two reads is completed by the next one), with
    the host time at which each read arrived."""

    def __init__(self):
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.text = ""
        self._plain_len = 0    # length of the text once "\r\n" is "\n"
        self._arrivals = []    # (plain length after a read, host time)

    def add(self, chunk: bytes, when: float = 0.0) -> str:
        """Appends a read; returns the text it completed."""
        new = self._decoder.decode(chunk)
        joined = self.text[-1:] + new
        self.text += new
        # Every "\r\n" completed by this read, also one split between reads,
        # is one character in the final text.
        self._plain_len += len(new) - joined.count("\r\n")
        self._arrivals.append((self._plain_len, when))
        return new

    def close(self) -> str:
        """The whole text, with a dangling partial character replaced and
        line ends made plain."""
        tail = self._decoder.decode(b"", final=True)
        if tail:
            self.text += tail
            self._plain_len += len(tail)
        return self.text.replace("\r\n", "\n")

    def arrival(self, text_pos: int) -> float:
        """The host time at which the character at text_pos of the closed
        text arrived."""
        for plain_len, when in self._arrivals:
            if text_pos < plain_len:
                return when
        return self._arrivals[-1][1] if self._arrivals else time.time()


def monitor_command(sock_path: Path, command: str):
    """Gives one command to QEMU's human monitor through its QMP socket."""
    import json
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(sock_path))
        f = s.makefile("rw")
        f.readline()  # the greeting
        for request in ({"execute": "qmp_capabilities"},
                        {"execute": "human-monitor-command", "arguments": {"command-line": command}}):
            f.write(json.dumps(request) + "\n")
            f.flush()
            while "return" not in json.loads(f.readline()):
                pass


def boot(case: Case, build: Path, tmp: Path, verbose: bool):
    """Runs QEMU; returns (console text, QEMU exit status or None if stopped,
    arrival function: text position -> host time at which it arrived)."""
    cmd = qemu_command(case, build, tmp)
    if verbose:
        print(" ".join(cmd), file=sys.stderr)
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if case.feed else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    feed = (re.compile(case.feed[0]), case.feed[1]) if case.feed else None
    monitor = (re.compile(case.monitor[0]), case.monitor[1]) if case.monitor else None
    console = Console()
    deadline = time.monotonic() + case.timeout
    until = re.compile(case.until) if case.until else None
    stopped = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                stopped = True
                console.add(b"\n[guest: time limit reached]\n", time.time())
                break
            ready, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                new = console.add(chunk, time.time())
                if verbose:
                    sys.stderr.write(new)
                if feed and feed[0].search(console.text):
                    proc.stdin.write(feed[1])
                    proc.stdin.flush()
                    feed = None
                if monitor and monitor[0].search(console.text):
                    monitor_command(tmp / "qmp.sock", monitor[1])
                    monitor = None
                if until and until.search(console.text):
                    stopped = True
                    break
            elif proc.poll() is not None:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return console.close(), (None if stopped else proc.returncode), console.arrival


# Kernel console lines printed while a program's line was only partly out
# land inside it: "result: -8[    1.52] tsc: ...\n" and the program's "\n"
# after them.
KERNEL_LINES_INSIDE = re.compile(r"(?<=[^\n])((?:\[ *\d+\.\d{6}\] [^\n]*\n)+)")


def lift_kernel_lines(text: str) -> str:
    """The text with each run of kernel lines that interrupts a line moved
    after the end of that line."""
    out, pos = [], 0
    while True:
        m = KERNEL_LINES_INSIDE.search(text, pos)
        end = text.find("\n", m.end()) if m else -1
        if end < 0:
            break
        out += [text[pos:m.start()], text[m.end():end + 1], m.group(1)]
        pos = end + 1
    out.append(text[pos:])
    return "".join(out)


def expect_in_order(patterns, text: str) -> list:
    failures, pos = [], 0
    for pattern in patterns:
        m = re.compile(pattern, re.M).search(text, pos)
        if not m:
            failures.append(f"expected (in order) but not found: {pattern!r}")
        else:
            pos = m.end()
    return failures


def check(case: Case, text: str, status, arrival=None) -> list:
    """Returns the list of failures (empty when the case passed)."""
    failures = expect_in_order(case.expect, text)
    if failures:
        lifted = expect_in_order(case.expect, lift_kernel_lines(text))
        if len(lifted) < len(failures):
            failures = lifted
    for pattern in case.forbid:
        if re.search(pattern, text, re.M):
            failures.append(f"forbidden text found: {pattern!r}")
    # A case that waits for a line fails when the line never came, whether
    # QEMU ended first or the time limit stopped it.
    if case.until and not re.search(case.until, text):
        how = "the time limit was reached" if status is None else f"QEMU ended (status {status})"
        failures.append(f"{how} before {case.until!r} appeared")
    if case.exit is not None:
        # isa-debug-exit makes QEMU exit with (value << 1) | 1.
        want = (case.exit << 1) | 1
        if status != want:
            failures.append(f"exit status {status}, expected {want} (code {case.exit})")
    for host_check in case.host_checks:
        failures += host_check(text, arrival)
    return failures


def converse(case: Case, build: Path, tmp: Path, verbose: bool):
    """Runs QEMU under the case's session; returns (console text, failures)."""
    import io
    import pexpect
    from pexpect.popen_spawn import PopenSpawn
    cmd = qemu_command(case, build, tmp)
    if verbose:
        print(" ".join(cmd), file=sys.stderr)
    log = io.StringIO()
    child = PopenSpawn(cmd, timeout=case.timeout, encoding="utf-8", codec_errors="replace")
    child.logfile_read = log
    try:
        failures = list(case.session(child))
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        what = "time limit reached" if isinstance(e, pexpect.TIMEOUT) else "QEMU ended"
        failures = [f"{what} while waiting; the console's last output: {str(child.before)[-300:]!r}"]
    finally:
        if child.proc.poll() is None:
            child.kill(9)
        child.wait()
    text = log.getvalue().replace("\r\n", "\n")
    if verbose:
        sys.stderr.write(text)
    for pattern in case.forbid:
        if re.search(pattern, text, re.M):
            failures.append(f"forbidden text found: {pattern!r}")
    return text, failures


def run(name: str, build: Path, verbose: bool) -> int:
    cases = load_cases()
    cases.update(smp4_cases(cases))
    if name not in cases:
        print(f"no guest case named {name}", file=sys.stderr)
        return 2
    case = cases[name]
    with tempfile.TemporaryDirectory(prefix=f"guest-{name}-") as tmp:
        if case.session:
            text, failures = converse(case, build, Path(tmp), verbose)
        else:
            text, status, arrival = boot(case, build, Path(tmp), verbose)
            failures = check(case, text, status, arrival)
    if failures:
        if not verbose:
            print("---- console ----")
            print(text[-20000:])
            print("-----------------")
        for f in failures:
            print(f"FAIL {name}: {f}")
        return 1
    print(f"PASS {name}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    listing = sub.add_parser("list")
    listing.add_argument("--smp4", action="store_true", help="the cases' runs on four CPUs")
    r = sub.add_parser("run")
    r.add_argument("--build", default="build")
    r.add_argument("-v", "--verbose", action="store_true")
    r.add_argument("name")
    args = parser.parse_args()
    if args.command == "list":
        cases = load_cases()
        for name in smp4_cases(cases) if args.smp4 else cases:
            print(name)
        return 0
    return run(args.name, Path(args.build).resolve(), args.verbose)


if __name__ == "__main__":
    sys.exit(main())
