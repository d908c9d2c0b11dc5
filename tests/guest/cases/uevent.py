"""Kernel-object events reaching user programs through the helper program:
the helper's path under /sys/kernel and /proc/sys, the events user space
asks for through "uevent" files, the fixed environment and capabilities a
helper starts with, and who may change the path."""
import re

from guest import Case
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell

CPU0 = "/sys/devices/system/cpu/cpu0/uevent"
UUID = "12345678-9abc-4def-8123-456789abcdef"
# Clears the log, runs a command, waits for the helper it starts and shows the log.
LOGGED = "rm -f /umh-log; {}; for i in 1 2 3 4 5 6 7 8 9 10; do [ -s /umh-log ] && break; sleep 0.3; done; " \
         "cat /umh-log"

# (command, patterns its output must contain, patterns it must not contain)
STEPS = [
    ("mkdir -p /sys; mount -t sysfs sysfs /sys", [], []),
    ("cat /sys/kernel/uevent_helper /proc/sys/kernel/hotplug", [r"^/sbin/hotplug\r?\n/sbin/hotplug\r?$"], []),
    ("ls -l /sys/kernel/uevent_helper /sys/kernel/uevent_seqnum /proc/sys/kernel/usermodehelper",
     [r"^-rw-r--r-- .* /sys/kernel/uevent_helper\r?$", r"^-r--r--r-- .* /sys/kernel/uevent_seqnum\r?$",
      r"^-rw------- .* bset\r?$", r"^-rw------- .* inheritable\r?$"], []),
    ("cat /proc/sys/kernel/usermodehelper/bset /proc/sys/kernel/usermodehelper/inheritable",
     [r"^4294967295\t511\r?\n4294967295\t511\r?$"], []),
    # The path: 255 bytes fit the buffer with its terminator, 256 do not.
    ("printf '/%0254d' 0 > /sys/kernel/uevent_helper; echo rc=$?; wc -c < /proc/sys/kernel/hotplug",
     [r"^rc=0\r?$", r"^256\r?$"], []),
    ("/bin/umhtest asuser 0 /sys/kernel/uevent_helper $(printf '/%0255d' 0); wc -c < /proc/sys/kernel/hotplug",
     [r"^asuser: ENOENT\r?$", r"^256\r?$"], []),
    # Only the owner (root) writes it, through either file.
    ("/bin/umhtest asuser 1000 /sys/kernel/uevent_helper /tmp/x; /bin/umhtest asuser 1000 /proc/sys/kernel/hotplug "
     "/tmp/x; /bin/umhtest asuser 1000 /proc/sys/kernel/usermodehelper/bset '0 0'",
     [r"^asuser: EACCES\r?\nasuser: EACCES\r?\nasuser: EACCES\r?$"], []),
    ("echo /bin/umhtest > /proc/sys/kernel/hotplug; cat /sys/kernel/uevent_helper", [r"^/bin/umhtest\r?$"], []),
    # A synthetic event: the helper gets the subsystem as its argument and
    # the event's variables plus HOME and PATH as its whole environment,
    # not the writer's.
    ("export SECRET=leak; s=$(cat /sys/kernel/uevent_seqnum); " + LOGGED.format(f"echo add > {CPU0}")
     + "; echo grew=$(( $(cat /sys/kernel/uevent_seqnum) - s ))",
     [r"^argv\[0\]=/bin/umhtest\r?$", r"^argv\[1\]=cpu\r?$", r"^env ACTION=add\r?$",
      r"^env DEVPATH=/devices/system/cpu/cpu0\r?$", r"^env SUBSYSTEM=cpu\r?$", r"^env SYNTH_UUID=0\r?$",
      r"^env SEQNUM=(\d+)\r?$", r"^env HOME=/\r?$", r"^env PATH=/sbin:/bin:/usr/sbin:/usr/bin\r?$",
      r"^caps effective=000001ffffffffff inheritable=0000000000000000\r?$", r"^caps bounding=000001ffffffffff\r?$",
      r"^fds 0:closed 1:closed 2:closed\r?$", r"^end\r?$", r"^grew=1\r?$"],
     [r"^env SECRET", r"^argv\[2\]", r"^env (?!ACTION|DEVPATH|SUBSYSTEM|SYNTH_UUID|SEQNUM|HOME|PATH|MODALIAS)"]),
    # The long form: a UUID and KEY=VALUE arguments.
    (LOGGED.format(f"echo 'change {UUID} A=1 B=2' > {CPU0}"),
     [r"^env ACTION=change\r?$", rf"^env SYNTH_UUID={UUID}\r?$", r"^env SYNTH_ARG_A=1\r?$",
      r"^env SYNTH_ARG_B=2\r?$"], []),
    # Refused texts start nothing.
    (LOGGED.format(f"echo adds > {CPU0}; echo rc=$?; echo 'change x' > {CPU0}; echo rc=$?; "
                   f"echo 'change {UUID} A=' > {CPU0}; echo rc=$?"),
     [r"(?s)^rc=1\r?$.*^rc=1\r?$.*^rc=1\r?$"], [r"^record"]),
    ("dmesg | grep 'synth uevent'", [r"synth uevent: /devices/system/cpu/cpu0: unknown uevent action string",
                                     r"synth uevent: /devices/system/cpu/cpu0: incorrect uevent action arguments"],
     []),
    # An empty path starts no helper.
    ("echo > /sys/kernel/uevent_helper; " + LOGGED.format(f"echo change > {CPU0}"), [], [r"^record"]),
    # Helpers nobody waits for are reaped: none is left as a zombie.
    ("ps -o pid,stat,comm", [r"^\s*2 SW\s+kthreadd\r?$"], [r"^\s*\d+ Z"]),
    # The limits only ever remove capabilities from later helpers.
    ("echo /bin/umhtest > /sys/kernel/uevent_helper; echo '0 0' > /proc/sys/kernel/usermodehelper/bset; "
     "echo '4294967295 511' > /proc/sys/kernel/usermodehelper/bset; cat /proc/sys/kernel/usermodehelper/bset; "
     + LOGGED.format(f"echo change > {CPU0}"),
     [r"^0\t0\r?$", r"^caps effective=0000000000000000 inheritable=0000000000000000\r?$",
      r"^caps bounding=0000000000000000\r?$"], []),
]


def helper_session(child):
    start_shell(child)
    failures = []
    for command, present, absent in STEPS:
        out = run(child, command)
        failures += expect_all(out, present, command)
        failures += [f"{command}: {p!r} in {out!r}" for p in absent if re.search(p, out, re.M)]
    return failures


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("uevent_helper_shell", image="zippet", initrd="initramfs-shell.cpio.gz", append=CONSOLE, forbid=FORBID,
         timeout=180, session=helper_session),
]

SERIAL = "earlyprintk=serial,ttyS0,115200"


def ktest(name, expect=()):
    return Case(name, image="zippet-test", initrd="initramfs-shell.cpio.gz", append=f"{SERIAL} ktest={name}",
                exit=0, expect=[*expect, rf"ktest: {name}: ok"], forbid=[r"Oops", r"WARNING", r"BUG:", r"FAILED"],
                timeout=180)


CASES += [
    ktest("uevent_helper_modes"),
    ktest("uevent_helper_mdev"),
    ktest("uevent_helper_bind_events"),
]
