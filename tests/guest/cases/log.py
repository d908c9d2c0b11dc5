import re

from guest import Case

# The kernel log on the serial line: early and real consoles, the hand-over
# between them, level thresholds, warning reports and the panic sequence.
SERIAL = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
BANNER = r"^\[    0\.000000\] Tarvo version "
HANDOVER = [r"printk: legacy console \[ttyS0\] enabled",
            r"printk: legacy bootconsole \[uart8250\] disabled"]



def one_record_per_console(line):
    """A check that the hand-over line is one record: the early console on
    the same UART prints it as well as the real one (it is logged before
    the early console goes), so it may appear twice, with one time stamp."""
    pattern = re.compile(r"^\[\s*(\d+\.\d+)\] " + line + "$", re.M)

    def check(text, _arrival):
        stamps = pattern.findall(text)
        if len(stamps) > 2 or len(set(stamps)) > 1:
            return [f"{line!r} logged more than once: time stamps {stamps}"]
        return [] if stamps else [f"{line!r} not logged"]
    return check


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    # "earlyprintk=serial" and the real console on the same UART: the
    # hand-over lines reach the port through both, each one record; the
    # console registers once.
    Case("log_earlyprintk_handover_once", append="earlyprintk=serial,ttyS0,115200",
         expect=[r"printk: legacy console \[ttyS0\] enabled", r"printk: legacy bootconsole \[earlyser0\] disabled"],
         forbid=[r"already registered", r"Too late to register"],
         until=r"x86/cpu: |smpboot: CPU0: ",
         host_checks=[one_record_per_console(r"printk: legacy console \[ttyS0\] enabled"),
                      one_record_per_console(r"printk: legacy bootconsole \[earlyser0\] disabled")]),
    # The early console shows the log from the first message; the real
    # console takes over and the early one is dropped.
    Case("log_earlycon_handover", append=SERIAL,
         expect=[BANNER,
                 r"earlycon: uart8250 at I/O port 0x3f8 \(options '115200n8'\)",
                 r"printk: legacy bootconsole \[uart8250\] enabled",
                 r"Kernel command line: " + SERIAL] + HANDOVER,
         until=HANDOVER[1]),
    # Without an early console, the real console replays the log from its
    # first record when it registers.
    Case("log_console_replays", append="console=ttyS0,115200n8",
         expect=[BANNER, r"Kernel command line: console=ttyS0",
                 r"printk: legacy console \[ttyS0\] enabled"],
         forbid=[r"bootconsole"],
         until=r"printk: legacy console \[ttyS0\] enabled"),
    # "console=uart,io,ADDR" binds the real console by address.
    Case("log_console_by_address", append="console=uart,io,0x3f8,115200",
         expect=[BANNER, r"printk: legacy console \[ttyS0\] enabled"],
         until=r"printk: legacy console \[ttyS0\] enabled"),
    # An early console on a port with no UART behind it must not stop the
    # boot. The real console starts where the early one stopped, so only
    # the hand-over and what follows appear.
    Case("log_earlycon_absent_uart", image="zippet-test",
         append="earlycon=uart8250,io,0x2e8,115200 console=ttyS0 ktest=log_levels",
         expect=[r"printk: legacy console \[ttyS0\] enabled",
                 r"printk: legacy bootconsole \[uart8250\] disabled",
                 r"log_levels: err"],
         forbid=[r"Tarvo version"],
         exit=0),
    # Level thresholds: "quiet" (4) shows errors, hides warnings and
    # notices; "loglevel=7" hides debug;
    # "debug" shows it.
    Case("log_quiet", image="zippet-test", append="console=ttyS0 quiet ktest=log_levels",
         expect=[r"log_levels: emerg", r"log_levels: err"],
         forbid=[r"log_levels: warn", r"log_levels: notice", r"log_levels: info", r"Kernel command line"],
         exit=0),
    Case("log_loglevel", image="zippet-test", append="console=ttyS0 loglevel=7 ktest=log_levels",
         expect=[r"log_levels: notice", r"\] log_levels: info\n",
                 r"\] log_levels: two\n\[ *[0-9.]+\] lines\n",
                 r"\] log_levels: continued line\n"],
         forbid=[r"log_levels: debug"],
         exit=0),
    Case("log_debug", image="zippet-test", append="console=ttyS0 debug ktest=log_levels",
         expect=[r"log_levels: debug"], exit=0),
    # The panic settings and "printk.always_kmsg_dump" are parameters the
    # command line sets; none is left over as unknown.
    Case("log_panic_and_dump_params", image="zippet-test",
         append="console=ttyS0 printk.always_kmsg_dump=1 pause_on_oops=3 crash_kexec_post_notifiers "
                "ktest=log_params",
         expect=[r"ktest: log_params: ok"],
         forbid=[r"Unknown kernel command line parameters \"[^\"]*(pause_on_oops|crash_kexec|always_kmsg)"],
         exit=0),
    # A planted warning prints its report and the kernel goes on.
    Case("log_warning_report", image="zippet-test", append="console=ttyS0 ktest=log_warn",
         expect=[r"------------\[ cut here \]------------",
                 r"WARNING: CPU: \d+ PID: 1 at \S+",
                 r"Modules linked in:",
                 r"---\[ end trace 0000000000000000 \]---",
                 r"log_warn: still running",
                 r"ktest: log_warn: ok"],
         exit=0),
    # Once-only warnings report once; a warning with text prints "cut
    # here" once, before its text.
    Case("log_warning_once", image="zippet-test", append="console=ttyS0 ktest=log_warn_once",
         expect=[r"WARNING: CPU: \d+", r"---\[ end trace",
                 r"------------\[ cut here \]------------\n\[ *[0-9.]+\] log_warn_once: with text 42\n"
                 r"\[ *[0-9.]+\] WARNING: CPU: \d+",
                 r"ktest: log_warn_once: ok"],
         exit=0),
    # A planted bug: the report, then the panic; with the default "panic"
    # of 1 second the machine restarts, which ends QEMU (-no-reboot).
    Case("log_bug_panic_reboots", image="zippet-test", append="console=ttyS0 ktest=log_bug",
         expect=[r"log_bug: planting a bug",
                 r"Kernel BUG at \S+ \[verbose debug info unavailable\]",
                 r"Kernel panic - not syncing: Fatal exception",
                 r"Rebooting in 1 seconds\.\."],
         # The second before the restart is a calibrated delay loop: an
         # emulated CPU on a loaded host takes much longer over it.
         forbid=[r"still running after a bug", r"end Kernel panic", r"time limit reached"], timeout=180),
    # Readers of /dev/kmsg and of the syslog call sleep until a message is
    # stored, and the deferred log work wakes both with it.
    Case("log_readers_wait", image="zippet-test", append="console=ttyS0 ktest=log_readers_wait",
         expect=[r"log: readers wake-up marker", r"log: readers woke with \d+ and \d+ bytes",
                 r"ktest: log_readers_wait: ok"],
         exit=0),
    # "panic=-1" restarts at once.
    Case("log_panic_immediate_reboot", image="zippet-test", append="console=ttyS0 panic=-1 ktest=log_bug",
         expect=[r"Kernel panic - not syncing: Fatal exception"],
         forbid=[r"Rebooting in", r"end Kernel panic", r"time limit reached"]),
    # "panic=0" stops: the end line, then nothing more, and QEMU keeps running.
    Case("log_panic_stops", image="zippet-test", append="console=ttyS0 panic=0 ktest=log_bug",
         expect=[r"Kernel panic - not syncing: Fatal exception",
                 r"---\[ end Kernel panic - not syncing: Fatal exception \]---"],
         forbid=[r"Rebooting in"],
         until=r"---\[ end Kernel panic - not syncing: Fatal exception \]---"),
]

# /dev/kmsg, /proc/kmsg and the syslog call from user mode
# (tests/user/kmsgtest.c): records read back with their prefix, seeks,
# polls, lost records, the write limit and modes, who may read the log,
# and two /proc/kmsg readers sharing one position (on four CPUs in the
# second run). Closing a file whose writes were limited reports them.
KMSG_END = r"Attempted to kill init! exitcode=0x00000000"
CASES += [
    Case("log_user_interfaces", image="zippet",
         append="earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8 rdinit=/bin/kmsgtest",
         initrd="user-tests.cpio.gz",
         expect=[r"\] hello\n", r"\] kmsgtest: burst\n",
                 r"printk: kmsgtest: 5 output lines suppressed due to ratelimiting\n",
                 r"kmsgtest: all passed\n", KMSG_END],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"kmsgtest: .*(got|read back)"],
         until=KMSG_END, timeout=120),
]
