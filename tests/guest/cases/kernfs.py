"""Sysfs on kernfs through the file layer: mounted on /sys, attribute files
read and written, directories, links, poll and shared super blocks."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:"]


def ktest(name, expect=(), forbid=CLEAN, timeout=120):
    return Case(name, image="zippet-test", append=SERIAL + " ktest=" + name, exit=0,
                expect=list(expect) + [r"ktest: %s: ok" % name], forbid=forbid, timeout=timeout)


CASES = [
    ktest("kernfs_sysfs_files", expect=[r"kernfs: sysfs attribute files, links and poll as expected"]),
    ktest("kernfs_sysfs_dirs", expect=[r"kernfs: sysfs directories, counts and mounts as expected"]),
    ktest("kernfs_open_files", expect=[r"kernfs: open files, cut and refused writes and revocation as expected"]),
    ktest("kernfs_remove_during_read", expect=[r"kernfs: removal waited for the reader, later operations ENODEV"]),
    ktest("debugfs_devm_seqfile", expect=[r"debugfs: device sequential file as expected"]),
    ktest("debugfs_rename_entries", expect=[r"debugfs: renamed entries as expected"]),
]
