"""The device model: buses, drivers, binding, deferred probing and the
sysfs tree they build."""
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
]
