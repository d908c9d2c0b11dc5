"""The process file system read by standard tools in the busybox shell of
the shell archive, whose /init mounts proc on /proc: process listings,
memory and uptime reports, the mount table, per-process files of the
shell itself, and the mount options."""
import re
import time

from guest import Case
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell, steps_session

def tty_driver_line(name, node, numbers, kind):
    """A line of /proc/tty/drivers: name and node padded, then the numbers."""
    return "^" + re.escape("%-20s /dev/%-8s " % (name, node)) + numbers + " " + re.escape(kind) + r"\r?$"


# (command, patterns its output must contain)
READS = [
    ("cat /proc/version", [r"^Tarvo version \d+\.\d+"]),
    ("cat /proc/meminfo", [r"^MemTotal: +\d+ kB", r"^MemFree: +\d+ kB", r"^MemAvailable: +\d+ kB",
                           r"^Committed_AS: +\d+ kB", r"^Unaccepted: +\d+ kB"]),
    ("free", [r"Mem: +\d+ +\d+ +\d+"]),
    ("cat /proc/uptime", [r"^\d+\.\d\d \d+\.\d\d\r?$"]),
    ("uptime", [r"up .*load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d"]),
    ("cat /proc/loadavg", [r"^\d+\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+\r?$"]),
    ("head -1 /proc/stat", [r"^cpu  \d+ 0 0 \d+ 0 0 0 0 0 0\r?$"]),
    ("grep -e ^ctxt -e ^softirq -e ^intr /proc/stat",
     [r"^ctxt [1-9]\d*\r?$", r"^softirq [1-9]\d*( \d+){10}\r?$", r"^intr [1-9]\d*( \d+)+\r?$"]),
    ("cat /proc/cmdline", [r"console=ttyS0"]),
    ("cat /proc/filesystems", [r"^nodev\tproc\r?$", r"^nodev\tramfs\r?$"]),
    ("mount", [r"^proc on /proc type proc \(rw", r"^devpts on /dev/pts type devpts"]),
    ("ls /proc", [r"\bself\b", r"\bthread-self\b", r"\bmeminfo\b", r"(^|\s)1(\s|$)"]),
    # Without a user database users show as numbers; applets that run
    # without exec keep the shell's argument block.
    ("ps", [r"PID +USER +(TIME +)?COMMAND", r"^ +1 0 +\{init\} /bin/sh /init", r"^ +2 0 +\[kthreadd\]",
            r"^ +\d+ 0 +\{ps\} /bin/sh\r?$"]),
    ("top -b -n1 | head -5", [r"^Mem: \d+K used, \d+K free", r"^CPU:", r"^Load average: \d+\.\d\d \d+\.\d\d \d+\.\d\d",
                               r"PID +PPID +USER +STAT +VSZ"]),
    ("cat /proc/self/status", [r"^Name:\tcat\r?$", r"^State:\tR \(running\)", r"^Uid:\t0\t0\t0\t0",
                               r"^VmSize:\t +\d+ kB", r"^Threads:\t1", r"^SigBlk:\t[0-9a-f]{16}",
                               r"^Cpus_allowed_list:\t0"]),
    ("cat /proc/self/stat", [r"^\d+ \(cat\) R \d+ \d+ \d+ 0 -1 \d+( -?\d+){43}\r?$"]),
    ("cat /proc/self/statm", [r"^\d+ \d+ \d+ \d+ 0 \d+ 0\r?$"]),
    # The program's segments are mappings of its file.
    ("cat /proc/self/maps", [r"^00400000-[0-9a-f]{8} r--p 00000000 00:\d\d \d+ +/bin/busybox\r?$",
                             r"^[0-9a-f]{8}-[0-9a-f]{8} r-xp [0-9a-f]{8} 00:\d\d \d+ +/bin/busybox\r?$",
                             r"^[0-9a-f]{8,}-[0-9a-f]{8,} rw-p 00000000 00:00 0 {26}\[stack\]\r?$"]),
    ("ls -l /proc/self/fd", [r"^lr-x------ .* 0 -> /dev/ttyS0", r"^l-wx------ .* 1 -> /dev/ttyS0"]),
    ("cat /proc/self/fdinfo/0", [r"^pos:\t\d+", r"^flags:\t0\d+", r"^mnt_id:\t\d+", r"^ino:\t\d+"]),
    ("readlink /proc/self/cwd", [r"^/\r?$"]),
    ("readlink /proc/self/root", [r"^/\r?$"]),
    ("readlink /proc/self", [r"^\d+\r?$"]),
    ("readlink /proc/1/exe", [r"^/bin/busybox\r?$"]),
    ("readlink /proc/thread-self", [r"^\d+/task/\d+\r?$"]),
    ("grep -c Vm /proc/2/status; grep Kthread /proc/2/status; cat /proc/2/statm /proc/2/cmdline",
     [r"^0\r?$", r"^Kthread:\t1\r?$", r"^0 0 0 0 0 0 0\r?$"]),
    ("cat /proc/1/cmdline | tr '\\0' ' '", [r"/bin/sh /init"]),
    ("head -2 /proc/self/limits", [r"^Limit +Soft Limit +Hard Limit +Units", r"^Max cpu time +unlimited +unlimited +seconds"]),
    ("ls /proc/1/task", [r"^1\r?$"]),
    # The vector the program started with: whole pairs, the stack-size hint
    # first and the page size among them.
    ("wc -c < /proc/self/auxv; od -A n -t u8 /proc/self/auxv | head -2",
     [r"^[1-9]\d+\r?$", r"^ +51 +\d+\r?\n +16 +\d+\r?$"]),
    ("cat /proc/self/personality; wc -c < /proc/self/arch_status", [r"^00000000\r?$", r"^0\r?$"]),
    # init is never chosen; a process asking to be chosen first scores high.
    ("cat /proc/1/oom_score; sh -c 'echo 1000 > /proc/$$/oom_score_adj; cat /proc/$$/oom_score'",
     [r"^0\r?$", r"^13[0-3]\d\r?$"]),
    ("cat /proc/self/mountstats", [r"^device proc mounted on /proc with fstype proc\r?$",
                                   r"^device rootfs mounted on / with fstype ramfs\r?$"]),
    # The program's file-backed areas by range; a leading zero names none.
    ("ls -l /proc/1/map_files | head -2; f=$(ls /proc/1/map_files | head -1); readlink /proc/1/map_files/$f; "
     "ls /proc/1/map_files/0$f",
     [r"^lr-------- .* 400000-[0-9a-f]+ -> /bin/busybox\r?$", r"^/bin/busybox\r?$", r"/proc/1/map_files/0400000-[0-9a-f]+: No such file"]),
    ("ls /proc/1/task/1/", [r"\barch_status\b", r"\boom_score\b", r"\bauxv\b"]),
    ("cat /proc/consoles", [r"^ttyS0 {16}-W- \(EC {4}[a ]\) {4}4:64\r?$"]),
    ("cat /proc/self/mountinfo", [r"^\d+ \d+ \d+:\d+ / /proc rw(,relatime)? - proc proc rw\r?$",
                                  r"^\d+ \d+ \d+:\d+ / / rw - ramfs rootfs rw\r?$"]),
    ("dmesg | head -3", [r"^\[ *0\.000000\] Tarvo version"]),
    ("dd if=/proc/kmsg bs=4096 count=1 2>/dev/null | head -1", [r"^<\d>\[ *0\.000000\] Tarvo version"]),
    ("ls /proc/tty; ls -ld /proc/tty/driver", [r"\bdriver\b", r"\bldisc\b", r"^dr-x------ "]),
    ("cat /proc/tty/drivers", [tty_driver_line("/dev/tty", "tty", "  5       0", "system:/dev/tty"),
                               tty_driver_line("/dev/vc/0", "vc/0", "  4       0", "system:vtmaster"),
                               tty_driver_line("serial", "ttyS", "  4 64-\\d+", "serial"),
                               tty_driver_line("pty_slave", "pts", "136 0-1048575", "pty:slave")]),
    ("cat /proc/softirqs", [r"^ {20}CPU0 ", r"^ {10}HI: +\d+", r"^ {7}TIMER: +[1-9]\d*", r"^ {9}RCU: +\d+"]),
    # Labels three wide (fewer than 1000 interrupts), a count per online
    # CPU, controller, hardware number and flow, then the handlers.
    ("cat /proc/interrupts", [r"^ {11}CPU0 ", r"^  4: +(\d+ +)+IO-APIC +4-edge +ttyS0\r?$",
                              r"^NMI: +(\d+ +)+Non-maskable interrupts\r?$", r"^ERR: +\d+\r?$"]),
    ("ls /proc/irq; ls /proc/irq/4", [r"\bdefault_smp_affinity\b", r"(^|\s)4(\s|$)", r"\bsmp_affinity_list\b",
                                       r"\baffinity_hint\b", r"\beffective_affinity_list\b", r"\bspurious\b",
                                       r"\bnode\b", r"\bttyS0\b"]),
    ("cd /proc/irq/4; for f in smp_affinity smp_affinity_list effective_affinity_list node affinity_hint spurious; "
     "do echo \"$f=$(cat $f)\"; done; cd /",
     [r"^smp_affinity=[0-9a-f]+\r?$", r"^smp_affinity_list=\d+(-\d+)?\r?$", r"^effective_affinity_list=\d+\r?$",
      r"^node=0\r?$", r"^affinity_hint=0+\r?$", r"^spurious=count \d+\r?\nunhandled \d+\r?\nlast_unhandled \d+ ms\r?$"]),
    # A mask must name an online CPU (and no CPU beyond the last possible).
    ("echo 1 > /proc/irq/4/smp_affinity && cat /proc/irq/4/smp_affinity_list; echo 0 > /proc/irq/4/smp_affinity; "
     "echo rc=$?; echo 0 > /proc/irq/4/smp_affinity_list && cat /proc/irq/4/smp_affinity /proc/irq/4/effective_affinity",
     [r"^0\r?$", r"Invalid argument", r"^rc=1\r?$", r"^1\r?\n1\r?$"]),
    ("echo ffffffffffff > /proc/irq/4/smp_affinity; echo rc=$?", [r"Value too large", r"^rc=1\r?$"]),
    ("ls -l /proc/irq/4/smp_affinity /proc/irq/4/node", [r"^-rw-r--r-- .*smp_affinity\r?$", r"^-r--r--r-- .*node\r?$"]),
    ("d=$(cat /proc/irq/default_smp_affinity); echo 1 > /proc/irq/default_smp_affinity; "
     "cat /proc/irq/default_smp_affinity; echo $d > /proc/irq/default_smp_affinity; echo 0 > /proc/irq/default_smp_affinity",
     [r"^1\r?$", r"Invalid argument"]),
    ("head -2 /proc/vmstat", [r"^nr_free_pages \d+"]),
    ("head -1 /proc/buddyinfo", [r"^Node 0, zone +DMA"]),
]


# Mount options: the table shows them in order; bad values are refused and
# subset=pid hides every registered entry.
def options_session(child):
    start_shell(child)
    failures = []
    run(child, "mkdir -p /p1 /p2")
    out = run(child, "mount -t proc -o gid=10,hidepid=invisible,subset=pid proc /p1 && grep ' /p1 ' /proc/mounts")
    failures += expect_all(out, [r"proc /p1 proc rw(,relatime)?,gid=10,hidepid=invisible,subset=pid 0 0"], "options")
    out = run(child, "ls /p1; cat /p1/meminfo")
    failures += expect_all(out, [r"\bself\b", r"No such file"], "subset=pid")
    if re.search(r"\bmeminfo\b", out.split("cat")[0] if "cat" in out else out):
        failures.append(f"subset=pid lists registered entries: {out!r}")
    out = run(child, "mount -t proc -o hidepid=2 proc /p2 && grep ' /p2 ' /proc/mounts && umount /p2")
    failures += expect_all(out, [r"proc /p2 proc rw(,relatime)?,hidepid=invisible 0 0"], "hidepid=2")
    out = run(child, "mount -t proc -o hidepid=3 proc /p2; echo rc=$?")
    failures += expect_all(out, [r"rc=[1-9]"], "hidepid=3 refused")
    out = run(child, "mount -t proc -o subset=sys proc /p2; echo rc=$?")
    failures += expect_all(out, [r"rc=[1-9]"], "subset=sys refused")
    out = run(child, "ls /p1/0001 /proc/01 2>&1; ls -d /proc/1")
    failures += expect_all(out, [r"/p1/0001.*No such file", r"^/proc/1\r?$"], "canonical numbers only")
    return failures


# Four busy loops raise the 1-minute load average above 1 within a few
# sampling periods (each 5 s damps a step input by 1884/2048); the tools
# that read it through the system-information call show the same figure.
def load_average_session(child):
    start_shell(child)
    run(child, "p=; for n in 1 2 3 4; do (while :; do :; done) & p=\"$p $!\"; done")
    deadline = time.monotonic() + 90
    out = ""
    while time.monotonic() < deadline:
        out = run(child, "cat /proc/loadavg")
        m = re.search(r"^(\d+)\.(\d\d) ", out, re.M)
        if m and int(m.group(1)) >= 1:
            break
        time.sleep(2)
    failures = expect_all(out, [r"^([1-9]|\d\d+)\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+\r?$"], "loadavg")
    out = run(child, "uptime")
    failures += expect_all(out, [r"load average: ([1-9]|\d\d+)\.\d\d, \d+\.\d\d, \d+\.\d\d"], "uptime")
    run(child, "kill $p")
    return failures


def shell_case(name, session):
    return Case(name, image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
                timeout=120, session=session)


CASES = [
    shell_case("proc_tools_read_reports", steps_session(READS)),
    shell_case("proc_mount_options", options_session),
    shell_case("proc_load_average_rises", load_average_session),
]
