"""The root file system of the initial RAM disk: ramfs as `make run`'s shell
sees it, and damaged RAM disks that still start /init with what was
unpacked before the damage."""
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell
from cases.user import HELLO, PROGRAM_FORBID, damaged_initrd, program_case

from guest import Case

# A typed command, then what its answer must hold.
RAMFS_STEPS = [
    # The mode option keeps only the permission bits and shows in the
    # mount table when it is not 755; unknown options are ignored.
    ("mkdir -p /mnt/a /mnt/b /mnt/c && mount -t ramfs -o mode=101777 none /mnt/a && stat -c %a /mnt/a",
     [r"^1777\r?$"]),
    ("grep /mnt/a /proc/mounts", [r"^none /mnt/a ramfs \S*,mode=1777 "]),
    ("mount -t ramfs -o size=10m none /mnt/b && echo mounted-b && grep /mnt/b /proc/mounts",
     [r"^mounted-b\r?$", r"^none /mnt/b ramfs (?!\S*mode=)\S+ "]),
    # A new directory has two links and adds one to its parent.
    ("mkdir /mnt/b/d && stat -c '%h %n' /mnt/b /mnt/b/d", [r"^3 /mnt/b\r?$", r"^2 /mnt/b/d\r?$"]),
    # Data past a hole: the hole reads as zeros; a shrink keeps the head.
    ("echo tail | dd of=/mnt/b/f bs=1 seek=10000 2>/dev/null; od -An -c -j 9995 /mnt/b/f",
     [r"\\0 +\\0 +\\0 +\\0 +\\0 +t +a +i +l +\\n"]),
    ("head -c 5000 /dev/zero | tr '\\0' x > /mnt/b/g && truncate -s 4097 /mnt/b/g && wc -c < /mnt/b/g && "
     "tr -d x < /mnt/b/g | wc -c", [r"^4097\r?$", r"^0\r?$"]),
    # No root device was resolved: the in-memory root is the root.
    ("cat /proc/sys/kernel/real-root-dev", [r"^0\r?$"]),
    # A write moves the modification and change times.
    ("touch -t 200001010000 /mnt/b/t && stat -c '%Y %Z' /mnt/b/t && sleep 1 && echo x >> /mnt/b/t && "
     "stat -c 'after %Y %Z' /mnt/b/t", [r"^946684800 \d+\r?$", r"^after (?!946684800 )\d+ \d+\r?$"]),
    # What lives in a mount goes with it.
    ("umount /mnt/b && mount -t ramfs none /mnt/b && ls -A /mnt/b | wc -l", [r"^0\r?$"]),
]


def ramfs_session(child):
    start_shell(child)
    failures = []
    for command, patterns in RAMFS_STEPS:
        failures += expect_all(run(child, command), patterns, command)
    return failures


CASES = [
    Case("initramfs_ramfs_shell", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=ramfs_session),
    # The length field of the gzip trailer damaged: reported, and /init,
    # unpacked before it, runs.
    program_case("initramfs_bad_isize_keeps_files", [r"Initramfs unpacking failed: length error\n", *HELLO],
                 initrd=damaged_initrd(4, 0x01), forbid=PROGRAM_FORBID[:-1]),
]
