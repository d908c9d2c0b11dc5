"""Tunables under /proc/sys read and written by busybox `sysctl` and by the
shell, refused writes, the files' attribute rules, and "sysctl." boot
parameters applied at start-up."""
import re

from guest import Case
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell, steps_session

# (command, patterns its output must contain)
STEPS = [
    ("sysctl -a 2>&1 | head -400", [r"^kernel\.sysctl_writes_strict = 1\r?$", r"^kernel\.tainted = \d+\r?$",
                                    r"^kernel\.ostype = Tarvo\r?$", r"^kernel\.pid_max = \d+\r?$",
                                    r"^kernel\.printk = \d+\t\d+\t\d+\t\d+\r?$",
                                    r"^vm\.overcommit_memory = 0\r?$", r"^fs\.nr_open = 1048576\r?$",
                                    r"^fs\.protected_fifos = \d\r?$", r"^dev\.tty\.ldisc_autoload = 1\r?$",
                                    r"^dev\.tty\.legacy_tiocsti = 0\r?$",
                                    r"^dev\.hpet\.max-user-freq = 64\r?$"]),
    ("sysctl -w kernel.hostname=box7 && hostname && uname -n", [r"^kernel\.hostname = box7\r?$", r"^box7\r?$"]),
    ("sysctl -w kernel.ostype=x; echo rc=$?", [r"^rc=1\r?$"]),
    ("sysctl -w vm.overcommit_memory=2 && sysctl -w vm.overcommit_memory=0", [r"^vm\.overcommit_memory = 2\r?$"]),
    ("sysctl -w vm.overcommit_memory=3; echo rc=$?", [r"Invalid argument", r"^rc=1\r?$"]),
    ("sysctl -w kernel.pid_max=1; echo rc=$?; sysctl -w fs.protected_fifos=3; echo rc=$?",
     [r"^rc=1\r?$(.|\n)*^rc=1\r?$"]),
    ("sysctl -w fs.nr_open=-1; echo rc=$?; sysctl fs.nr_open", [r"^rc=1\r?$", r"^fs\.nr_open = 1048576\r?$"]),
    ("sysctl -w kernel.sysctl_writes_strict=0 && cat /proc/sys/kernel/sysctl_writes_strict",
     [r"^kernel\.sysctl_writes_strict = 0\r?$", r"^0\r?$"]),
    ("echo 5 > /proc/sys/kernel/sysctl_writes_strict; echo rc=$?; cat /proc/sys/kernel/sysctl_writes_strict",
     [r"Invalid argument", r"^rc=1\r?$", r"^0\r?$"]),
    ("echo -1 > /proc/sys/kernel/sysctl_writes_strict; sysctl kernel.sysctl_writes_strict",
     [r"^kernel\.sysctl_writes_strict = -1\r?$"]),
    ("ls -l /proc/sys/kernel/sysctl_writes_strict", [r"^-rw-r--r-- +1 0 +0 +0 .*sysctl_writes_strict"]),
    ("chmod 600 /proc/sys/kernel/sysctl_writes_strict; echo rc=$?", [r"Operation not permitted", r"^rc=1\r?$"]),
    ("/proc/sys/kernel/sysctl_writes_strict; echo rc=$?", [r"Permission denied", r"^rc=126\r?$"]),
    ("ls /proc/sys", [r"\bkernel\b", r"\bvm\b", r"\bfs\b"]),
    ("cd /proc/sys/kernel/random && cat poolsize boot_id boot_id uuid && cd /",
     [r"^256\r?$", r"^([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\r?\n\1\r?$"]),
    ("echo 1 > /proc/sys/kernel/random/urandom_min_reseed_secs; cat /proc/sys/kernel/random/urandom_min_reseed_secs",
     [r"^60\r?$"]),
    ("cat /proc/sys/kernel/nonexistent; echo rc=$?", [r"No such file", r"^rc=1\r?$"]),
    # The switches of the user-fault line and of the fatal-signal report.
    ("sysctl debug.exception-trace kernel.print-fatal-signals; sysctl -w debug.exception-trace=0;"
     " cat /proc/sys/debug/exception-trace; ls -l /proc/sys/debug/exception-trace; sysctl -w debug.exception-trace=1",
     [r"^debug\.exception-trace = 1\r?$", r"^kernel\.print-fatal-signals = 0\r?$", r"^0\r?$",
      r"^-rw-r--r-- +1 0 +0 +0 .*exception-trace"]),
]


def boot_parameter_session(child):
    start_shell(child)
    out = run(child, "cat /proc/sys/kernel/sysctl_writes_strict")
    failures = expect_all(out, [r"^-1\r?$"], "sysctl.kernel.sysctl_writes_strict=-1")
    out = run(child, "cat /proc/sys/vm/min_free_kbytes /proc/sys/kernel/printk_ratelimit_burst")
    failures += expect_all(out, [r"^4096\r?\n20\r?$"], "sysctl.vm.min_free_kbytes, sysctl/kernel/printk_ratelimit_burst")
    out = run(child, "dmesg | grep 'sysctl parameter'")
    failures += expect_all(out, [r"Failed to set sysctl parameter 'kernel\.no_such_entry=3': parameter not found",
                                 r"Failed to set sysctl parameter 'kernel/sysctl_writes_strict=9': invalid value",
                                 r"Failed to set sysctl parameter 'kernel\.hung_task_panic=1': parameter not found"],
                           "boot messages")
    if "sysctlx" in out:
        failures.append(f"sysctlx=1 was taken for a sysctl: {out!r}")
    return failures


CASES = [
    Case("sysctl_shell", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=steps_session(STEPS)),
    Case("sysctl_boot_parameters", image="zippet",
         append=CONSOLE + " sysctl.kernel.no_such_entry=3 sysctl/kernel/sysctl_writes_strict=9"
         " sysctl.kernel.sysctl_writes_strict=-1 sysctl.vm.min_free_kbytes=4096"
         " sysctl/kernel/printk_ratelimit_burst=20 hung_task_panic=1 sysctlx=1",
         initrd="initramfs-shell.cpio.gz", forbid=FORBID, timeout=120, session=boot_parameter_session),
]

# The log's, the page allocator's and the NMI code's files: defaults,
# refused values, and the watermarks that follow the allocator's settings
# (the sum of the zones' minimums is min_free_kbytes in pages, plus the
# fixed 32 of the empty movable zone).
LOG_MEMORY_NMI_STEPS = [
    ("sysctl kernel.printk_ratelimit kernel.printk_ratelimit_burst kernel.printk_delay kernel.printk_devkmsg",
     [r"^kernel\.printk_ratelimit = 5\r?$", r"^kernel\.printk_ratelimit_burst = 10\r?$",
      r"^kernel\.printk_delay = 0\r?$", r"^kernel\.printk_devkmsg = ratelimit\r?$"]),
    ("sysctl -w kernel.printk_ratelimit=7 && cat /proc/sys/kernel/printk_ratelimit", [r"^7\r?$"]),
    ("sysctl -w kernel.printk_delay=10001; echo rc=$?; sysctl -w kernel.printk_delay=-1; echo rc=$?",
     [r"^rc=1\r?$(.|\n)*^rc=1\r?$"]),
    # One of the three words and its newline, nothing else.
    ("echo on > /proc/sys/kernel/printk_devkmsg && echo bogus > /proc/sys/kernel/printk_devkmsg; echo rc=$?; "
     "printf on > /proc/sys/kernel/printk_devkmsg; echo rc=$?; cat /proc/sys/kernel/printk_devkmsg",
     [r"Invalid argument", r"^rc=1\r?$(.|\n)*^rc=1\r?$", r"^on\r?$"]),
    ("sysctl kernel.dmesg_restrict kernel.kptr_restrict; sysctl -w kernel.kptr_restrict=3; echo rc=$?",
     [r"^kernel\.dmesg_restrict = 1\r?$", r"^kernel\.kptr_restrict = 0\r?$", r"^rc=1\r?$"]),
    ("sysctl kernel.unknown_nmi_panic kernel.panic_on_unrecovered_nmi kernel.panic_on_io_nmi",
     [r"^kernel\.unknown_nmi_panic = 0\r?$", r"^kernel\.panic_on_unrecovered_nmi = 0\r?$",
      r"^kernel\.panic_on_io_nmi = 0\r?$"]),
    ("cat /proc/sys/vm/min_free_kbytes /proc/sys/vm/watermark_scale_factor /proc/sys/vm/lowmem_reserve_ratio",
     [r"^([2-9]\d\d|\d{4,})\r?$", r"^10\r?$", r"^256\t256\t32\t0\r?$"]),
    ("sysctl -w vm.min_free_kbytes=8192 && awk '$1==\"min\"{s+=$2} END{print \"min sum\", s}' /proc/zoneinfo",
     [r"^min sum 20[67]\d\r?$"]),
    ("sysctl -w vm.min_free_kbytes=-1; echo rc=$?; cat /proc/sys/vm/min_free_kbytes", [r"^rc=1\r?$", r"^8192\r?$"]),
    ("sysctl -w vm.watermark_scale_factor=0; echo rc=$?; sysctl -w vm.watermark_scale_factor=3001; echo rc=$?",
     [r"^rc=1\r?$(.|\n)*^rc=1\r?$"]),
    ("sysctl -w vm.percpu_pagelist_high_fraction=7; echo rc=$?; sysctl -w vm.percpu_pagelist_high_fraction=8 && "
     "sysctl -w vm.percpu_pagelist_high_fraction=0", [r"^rc=1\r?$", r"^vm\.percpu_pagelist_high_fraction = 8\r?$"]),
]


def reserve_of(out):
    """The first zone's reserve against the next zone, from zoneinfo."""
    m = re.search(r"protection: \(0, (\d+),", out)
    return int(m.group(1)) if m else None


# Halving the first zone's ratio doubles its reserve; a ratio below 1 turns
# the reserve off. The default is written first: the reserves were computed
# at start-up, before the RAM disk's pages joined the zones.
def lowmem_reserve_session(child):
    start_shell(child)
    run(child, "echo '256 256 32 0' > /proc/sys/vm/lowmem_reserve_ratio")
    before = reserve_of(run(child, "grep -m1 protection /proc/zoneinfo"))
    run(child, "echo '128 256 32 0' > /proc/sys/vm/lowmem_reserve_ratio")
    halved = reserve_of(run(child, "grep -m1 protection /proc/zoneinfo"))
    out = run(child, "echo '-5 256 32 0' > /proc/sys/vm/lowmem_reserve_ratio; cat /proc/sys/vm/lowmem_reserve_ratio")
    off = reserve_of(run(child, "grep -m1 protection /proc/zoneinfo"))
    failures = [] if before and halved in (2 * before, 2 * before + 1) else [f"reserve {before} -> {halved}"]
    failures += expect_all(out, [r"^0\t256\t32\t0\r?$"], "ratio below 1")
    if off != 0:
        failures.append(f"reserve with ratio 0: {off}")
    return failures


# With kernel.unknown_nmi_panic set, the NMI QEMU's monitor sends (no
# device claims it) ends in a panic.
NMI_ARM = b"echo 1 > /proc/sys/kernel/unknown_nmi_panic; echo nmi-$((6*7))-armed\r"

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES += [
    Case("sysctl_registry_refusals", image="zippet-test", append=SERIAL + " ktest=sysctl_registry_refusals", exit=0,
         expect=[r"sysctl table check failed: ktest_sysctl/no_data No data",
                 r"sysctl table check failed: ktest_sysctl/wide_byte array not allowed",
                 r"sysctl table check failed: ktest_sysctl/big_bound range value too large for proc_dou8vec_minmax",
                 r"sysctl table check failed: ktest_sysctl/exec_mode bogus \.mode 0755",
                 r"sysctl table check failed: ktest_sysctl/no_handler No proc_handler",
                 r"sysctl table check failed: ktest_sysctl/\(null\) procname is null",
                 r"sysctl duplicate entry: /ktest_sysctl/a/b/x",
                 r"sysctl could not get directory: /ktest_sysctl/f/x -20",
                 r"sysctl could not get directory: /ktest_sysctl/empty/below -30",
                 r"ktest: sysctl_registry_refusals: ok"],
         forbid=[r"Oops", r"WARNING:", r"BUG:"], timeout=120),
]

CASES += [
    Case("sysctl_log_memory_nmi", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=steps_session(LOG_MEMORY_NMI_STEPS)),
    Case("sysctl_lowmem_reserve_ratio", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz",
         forbid=FORBID, timeout=120, session=lowmem_reserve_session),
    Case("sysctl_unknown_nmi_panic", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz",
         feed=(r"starting an interactive shell(.|\n)*# ", NMI_ARM), monitor=(r"\nnmi-42-armed", "nmi"),
         expect=[r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU \d+\.",
                 r"Kernel panic - not syncing: NMI: Not continuing"],
         until=r"Kernel panic - not syncing: .*\n", timeout=120),
]

CASES += [
    Case("debugfs_files", image="zippet-test", append=SERIAL + " ktest=debugfs_files", exit=0,
         expect=[r"debugfs: Directory 'ktest_debugfs' with parent '/' already present!",
                 r"ktest: debugfs_files: ok"],
         forbid=[r"Oops", r"WARNING:", r"BUG:"], timeout=120),
]

# The debug file system mounted where sysfs keeps its mount point.
DEBUGFS_STEPS = [
    ("mount -t sysfs sysfs /sys && ls -d /sys/kernel/debug", [r"^/sys/kernel/debug\r?$"]),
    ("mount -t debugfs debugfs /sys/kernel/debug -o uid=5,mode=750,bogus && grep debugfs /proc/mounts",
     [r"^debugfs /sys/kernel/debug debugfs rw(,relatime)?,uid=5,mode=750 0 0\r?$"]),
    ("ls -ld /sys/kernel/debug", [r"^drwxr-x--- +\d+ 5 +0 "]),
    ("mount -o remount,gid=7 /sys/kernel/debug && ls -ld /sys/kernel/debug", [r"^drwxr-x--- +\d+ 5 +7 "]),
]


def debugfs_off_session(child):
    start_shell(child)
    out = run(child, "grep -c debugfs /proc/filesystems; mount -t sysfs sysfs /sys; ls /sys/kernel")
    failures = expect_all(out, [r"^0\r?$"], "debugfs=off")
    if re.search(r"\bdebug\b", out):
        failures.append(f"debug directory present with debugfs=off: {out!r}")
    return failures


CASES += [
    Case("debugfs_mount", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=steps_session(DEBUGFS_STEPS)),
    Case("debugfs_boot_off", image="zippet", append=CONSOLE + " debugfs=off", initrd="initramfs-shell.cpio.gz",
         forbid=FORBID, timeout=120, session=debugfs_off_session),
]

# Built-in parameters under /sys/module: read, written, refused.
MODULE_STEPS = [
    ("mount -t sysfs sysfs /sys; ls /sys/module/printk/parameters", [r"\btime\b", r"\bignore_loglevel\b"]),
    ("cat /sys/module/printk/parameters/ignore_loglevel", [r"^N\r?$"]),
    ("echo Y > /sys/module/printk/parameters/ignore_loglevel; cat /sys/module/printk/parameters/ignore_loglevel",
     [r"^Y\r?$"]),
    ("echo maybe > /sys/module/printk/parameters/ignore_loglevel; echo rc=$?", [r"Invalid argument", r"^rc=1\r?$"]),
    ("ls -l /sys/module/rcupdate/parameters/rcu_task_lazy_lim", [r"^-r--r--r-- "]),
]


CASES += [
    Case("module_parameters_sysfs", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz",
         forbid=FORBID, timeout=120, session=steps_session(MODULE_STEPS)),
]

CASES += [
    Case("sysctl_unregister_waits_for_handler", image="zippet-test",
         append=SERIAL + " ktest=sysctl_unregister_waits_for_handler", exit=0,
         expect=[r"ktest: sysctl_unregister_waits_for_handler: ok"], forbid=[r"Oops", r"WARNING:", r"BUG:"],
         timeout=120),
]

CASES += [
    Case("debugfs_remove_cancels", image="zippet-test", append=SERIAL + " ktest=debugfs_remove_cancels", exit=0,
         expect=[r"ktest: debugfs_remove_cancels: ok"], forbid=[r"Oops", r"WARNING:", r"BUG:"], timeout=120),
]
