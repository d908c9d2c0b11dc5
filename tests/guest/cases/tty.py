import os
import re
import socket
import time

from cases.user import anywhere
from guest import Case

SERIAL = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"

BURST = bytes(ord("!") + i % 91 for i in range(1 << 20))

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    # Output through n_tty and the interrupt-driven 8250; a line typed on
    # QEMU's serial input comes back as a canonical read, echoed (CR-LF).
    # The echo drains through the port's interrupt while the reader's
    # console line goes out at once: either may come first.
    Case("tty_serial_line", image="zippet-test",
         append=f"{SERIAL} ktest=tty_console_routes_to_ttyS0,tty_serial_line",
         feed=(r"tty_serial: ready", b"typed-line\r"),
         expect=[r"ttyS0 at I/O 0x3f8 \(irq = 4, base_baud = 115200\) is a 16550A",
                 r"ktest: tty_console_routes_to_ttyS0: ok",
                 r"tty_serial: written through n_tty\r?\n",
                 r"ready\s+(\[[^\n]*\n)*typed-line\r?\n",
                 r"ktest: tty_serial_line: ok"],
         host_checks=[anywhere(r"tty_serial: read 11 bytes: typed-line")],
         exit=0, timeout=90),
    # Device nodes opened through the character-device map.
    Case("tty_chardev_nodes", image="zippet-test",
         append=f"{SERIAL} ktest=mem_devices,console_node_opens_ttyS0,misc_registry,tty_proc_reports",
         qemu_args=["-serial", "null"],
         expect=[r"ktest: mem_devices: ok", r"ktest: console_node_opens_ttyS0: ok", r"ktest: misc_registry: ok",
                 r"ktest: tty_proc_reports: ok"],
         exit=0, timeout=90),
    # 1 MiB typed with no reader: limits keep what they promise, the rest is
    # counted as dropped, the line still writes.
    Case("tty_serial_flood", image="zippet-test", append=f"{SERIAL} ktest=tty_serial_flood",
         feed=(r"tty_serial: flood ready", BURST),
         expect=[r"tty_serial: flood rx 1048576, kept \d+, dropped \d+", r"tty_serial: flood survived",
                 r"ktest: tty_serial_flood: ok"],
         exit=0, timeout=300),
    # The random generator becomes ready (jitter source) and serves values.
    Case("random_generator", image="zippet-test", append=f"{SERIAL} ktest=random_generator",
         expect=[r"random: crng init done", r"ktest: random_generator: ok"], exit=0, timeout=120),
    # 1 MiB typed at once on the serial line reaches a raw-mode reader whole.
    Case("tty_serial_burst", image="zippet-test", append=f"{SERIAL} ktest=tty_serial_burst",
         feed=(r"tty_serial: burst ready on ttyS0", BURST),
         expect=[r"tty_serial: burst 1048576 bytes, 0 wrong, overruns 0, buffer overruns 0",
                 r"ktest: tty_serial_burst: ok"],
         exit=0, timeout=300),
]


# The second line (ttyS1) is backed by a Unix socket that QEMU listens on;
# the host connects once the guest reads and sends the same 1 MiB burst.
SOCKET = f"/tmp/tarvo-ttyS1-{os.getpid()}.sock"


def send_to_line(path, data):
    """Connects to the socket QEMU listens on for a serial line (it appears
    once QEMU runs), sends the bytes and returns the open socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(50):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.1)
    s.sendall(data)
    return s


def remove_socket(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def socket_burst(child):
    child.expect(r"tty_serial: burst ready on ttyS1", timeout=120)
    with send_to_line(SOCKET, BURST):
        child.expect(r"tty_serial: burst (\d+) bytes, (\d+) wrong, overruns (\d+), buffer overruns (\d+)",
                     timeout=240)
        got = child.match.groups()
        child.expect(r"ktest: tty_serial_burst_second_line: (\w+)", timeout=30)
        verdict = child.match.group(1)
    remove_socket(SOCKET)
    failures = []
    if got != ("1048576", "0", "0", "0"):
        failures.append(f"burst through the socket: bytes, wrong, overruns, buffer overruns = {got}")
    if verdict != "ok":
        failures.append(f"ktest verdict {verdict}")
    return failures


CASES += [
    Case("tty_serial_burst_socket", image="zippet-test",
         append=f"{SERIAL} ktest=tty_serial_burst_second_line",
         qemu_args=["-serial", f"unix:{SOCKET},server=on,wait=off"],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED"],
         session=socket_burst, timeout=300),
]


# The serial requests on the second line, from a program as the first
# process; QEMU's second serial line goes nowhere.
CASES += [
    Case("tty_serial_requests", image="zippet", append=f"{SERIAL} rdinit=/bin/serialtest",
         initrd="user-tests.cpio.gz", qemu_args=["-serial", "null"],
         expect=[r"ttyS1 at I/O 0x2f8 \(irq = 3, base_baud = 115200\) is a 16550A",
                 r"check a 16550A at 0x2f8, IRQ 3, 115200 base: ok\n", r"check TIOCMIWAIT ends with EINTR: ok\n",
                 r"serialtest: all passed\n", r"Attempted to kill init! exitcode=0x00000000"],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED"],
         until=r"Attempted to kill init! exitcode=0x[0-9a-f]{8}", timeout=120),
]


# A break on ttyS1, whose line takes it as the secure attention key, kills
# the session that has ttyS1 as its controlling terminal. The line is a
# telnet-mode socket; the host sends the telnet break command.
SAK_SOCKET = f"/tmp/tarvo-sak-{os.getpid()}.sock"


def sak_break(child):
    child.expect(r"sak: ready, leader (\d+) member (\d+)", timeout=120)
    leader, member = child.match.groups()
    with send_to_line(SAK_SOCKET, b"\xff\xf3"):  # the telnet break command
        child.expect(r"serialtest: (all passed|FAILED)", timeout=60)
        verdict = child.match.group(1)
    remove_socket(SAK_SOCKET)
    failures = [] if verdict == "all passed" else ["serialtest sak failed"]
    text = child.logfile_read.getvalue()
    for nr in (leader, member):
        if not re.search(rf"ttyS1: SAK: killed process {nr} \(serialtest\): by session", text):
            failures.append(f"no SAK notice for process {nr}")
    return failures


CASES += [
    Case("tty_serial_sak", image="zippet", append=f"{SERIAL} rdinit=/bin/serialtest -- sak",
         initrd="user-tests.cpio.gz",
         qemu_args=["-serial", f"unix:{SAK_SOCKET},server=on,wait=off,telnet=on"],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED"],
         session=sak_break, timeout=120),
]
