"""The device model: buses, drivers, binding, deferred probing and the
sysfs tree they build."""
from cases.tty_shell import MOUNT_SYS, steps_session
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:"]


def ktest(name, expect=(), forbid=CLEAN, timeout=120):
    return Case(name, image="zippet-test", append=SERIAL + " ktest=" + name, exit=0,
                expect=list(expect) + [r"ktest: %s: ok" % name], forbid=forbid, timeout=timeout)


CASES = [
    ktest("devmodel_bind_defer_unbind", expect=[r"devmodel: bind, deferred retry and unbind as expected"]),
]

CASES += [
    ktest("devmodel_classes", expect=[r"devmodel: classes, glue directories and class links as expected"]),
    ktest("devmodel_devname_slash"),
]

CASES += [
    ktest("devmodel_platform", expect=[r"devmodel: platform driver bound, unbound and its events as expected"]),
    ktest("devmodel_cpus", expect=[r"devmodel: CPU devices as expected"]),
    Case("devmodel_cpus_smp2", image="zippet-test", append=SERIAL + " ktest=devmodel_cpus", exit=0,
         qemu_args=["-smp", "2"], expect=[r"ktest: devmodel_cpus: ok"], forbid=CLEAN, timeout=120),
    ktest("devmodel_resources", expect=[r"devmodel: resource trees as expected"]),
    ktest("devmodel_devices_deferred", expect=[r"devmodel: deferred devices listed with their reasons as expected"]),
    ktest("devres_pages", expect=[r"devres: managed pages, per-CPU memory and strings as expected"]),
    ktest("devmodel_component_debugfs", expect=[r"devmodel: aggregate debug file as expected"]),
]


# ---- Read by standard tools in the busybox shell ----------------------------------------------
SHELL_READS = [
    ("ls /sys", [rf"\b{d}\b" for d in ("devices", "dev", "bus", "class", "firmware", "kernel", "module",
                                       "hypervisor")]),
    ("ls /sys/dev", [r"\bblock\b", r"\bchar\b"]),
    ("cat /proc/iomem", [r"^00000000-[0-9a-f]{8} : Reserved|^00000000-[0-9a-f]{8} : System RAM",
                         r"^[0-9a-f]{8}-[0-9a-f]{8} : System RAM\r?$",
                         r"^  [0-9a-f]{8}-[0-9a-f]{8} : Kernel code\r?$"]),
    ("cat /proc/ioports", [r"^0000-001f : dma1\r?$", r"^0060-0060 : keyboard\r?$", r"^00f0-00ff : fpu\r?$"]),
    ("ls /sys/bus/platform", [r"\bdevices\b", r"\bdrivers\b", r"\bdrivers_autoprobe\b"]),
    ("ls /sys/devices/system/cpu", [r"\bcpu0\b", r"\bpossible\b", r"\bvulnerabilities\b"]),
    ("cat /sys/devices/system/cpu/online", [r"^0(-\d+)?\r?$"]),
    ("ls /sys/class/devlink /sys/devices/platform", [r"/sys/class/devlink:", r"/sys/devices/platform:"]),
]


CASES += [
    Case("devmodel_shell_reads", image="zippet", initrd="initramfs-shell.cpio.gz",
         append="earlyprintk=serial,ttyS0,115200 console=ttyS0 loglevel=5", forbid=CLEAN, timeout=120,
         session=steps_session(SHELL_READS, prepare=[MOUNT_SYS])),
]
