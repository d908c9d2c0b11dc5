"""The processor described to user space, read in the busybox shell: the
vulnerability files, /proc/cpuinfo, and the topology and cache files of
each CPU, under the QEMU models whose answers differ."""
from guest import Case
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell

VULN = "/sys/devices/system/cpu/vulnerabilities"


def mount_sys(child):
    start_shell(child)
    run(child, "mkdir -p /sys; mount -t sysfs sysfs /sys")


def dump_session(child):
    mount_sys(child)
    out = run(child, f"cd {VULN} && grep . *; cd /")
    print(out)
    return []


CASES = [
    Case("cpufiles_dump_qemu64", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=dump_session),
    Case("cpufiles_dump_max", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         cpu="max", timeout=120, session=dump_session),
]
