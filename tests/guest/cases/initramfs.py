"""The root file system of the initial RAM disk: ramfs as `make run`'s shell
sees it, the RAM disk freed or kept after unpacking, one placed in memory
by a parameter, and damaged RAM disks that still start /init with what was
unpacked before the damage."""
import dataclasses

from cases.tty_shell import CONSOLE, FORBID, steps_session
from cases.user import HELLO, PROGRAM_FORBID, anywhere, damaged_initrd, program_case
from guest import Case, Lazy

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
    # Unpacked, the RAM disk's pages went back to the page allocator.
    ("dmesg | grep 'initrd memory'; mkdir -p /sys && mount -t sysfs none /sys; ls /sys/firmware | grep -c initrd",
     [r"Freeing initrd memory: \d+K\r?$", r"^0\r?$"]),
]

# With "retain_initrd" the RAM disk stays, as a file root and its group may
# read; nothing is freed.
RETAINED_STEPS = [
    ("mkdir -p /sys && mount -t sysfs none /sys; stat -c '%a %u' /sys/firmware/initrd; "
     "head -c 2 /sys/firmware/initrd | od -An -tx1; dmesg | grep -c 'Freeing initrd'",
     [r"^440 0\r?$", r"^ 1f 8b\r?$", r"^0\r?$"]),
    # The image read whole is the archive the shell was started from.
    ("gunzip -c /sys/firmware/initrd | cpio -t 2>/dev/null | grep -c '^init$'", [r"^1\r?$"]),
]


# A RAM disk no boot loader handed over: QEMU's loader device puts the
# archive at 96 MiB and "initrd=" names 16 MiB there; past the archive the
# memory reads as zeros, which the unpacker skips as padding.
_placed = Lazy(lambda build: ["-device", f"loader,file={build / 'user-tests.cpio.gz'},addr=0x6000000,force-raw=on"])


CASES = [
    Case("initramfs_ramfs_shell", image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
         timeout=120, session=steps_session(RAMFS_STEPS)),
    Case("initramfs_retained_image", image="zippet", append=f"{CONSOLE} retain_initrd",
         initrd="initramfs-shell.cpio.gz", forbid=FORBID, timeout=120, session=steps_session(RETAINED_STEPS)),
    dataclasses.replace(
        program_case("initramfs_placed_by_parameter", [r"Freeing initrd memory: 16384K\n", *HELLO],
                     args="initrd=0x6000000,16M", initrd=None,
                     host_checks=[anywhere(r"RAMDISK: \[mem 0x06000000-0x06ffffff\]\n")]),
        image=_placed.image_then("zippet"), qemu_args=_placed),
    # The length field of the gzip trailer damaged: reported, and /init,
    # unpacked before it, runs.
    program_case("initramfs_bad_isize_keeps_files", [r"Initramfs unpacking failed: length error\n", *HELLO],
                 initrd=damaged_initrd(4, 0x01), forbid=PROGRAM_FORBID[:-1]),
]
