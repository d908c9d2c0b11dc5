"""The mount calls from user mode: tests/user/mounttest.c run as the first
user program mounts ramfs instances, binds, moves, remounts and unmounts
them with the flags of each call, and checks the errors, also as an
unprivileged child."""
from cases.user import program_case

MOUNTTEST = [r"Run /bin/mounttest as init process\n",
             r"check magic mount is read-only: ok\n",
             r"check bind remount read-only with a writer gives EBUSY: ok\n",
             r"check recursive bind carries the submount: ok\n",
             r"check a mount below a peer appears in the other: ok\n",
             r"check the master's mount reaches the slave: ok\n",
             r"check the slave's mount stays its own: ok\n",
             r"check the copy went with it: ok\n",
             r"check second expire unmounts: ok\n",
             r"check lazy umount of a busy mount: ok\n",
             r"check fsmount twice gives EBUSY: ok\n",
             r"check mount_setattr read-only with a writer gives EBUSY: ok\n",
             r"check an unattached copy is dissolved on close: the original unmounts: ok\n",
             r"check pivot_root in a chrooted child \(EBUSY, ENOENT, then success\): ok\n",
             r"mounttest: all passed\n"]

# tests/user/proptest.c: every event below a shared mount and its bind of
# each propagation type, checked through each copy; then the refusals of
# moves and beneath mounts, recursive type changes and mount-max.
PROP_EVENTS = ["fields", "mount", "move", "umount", "beneath", "topper-lazy", "topper"]
PROP_TYPES = ["shared", "slave", "private", "unbindable"]
PROPTEST = [r"Run /bin/proptest as init process\n",
            *[rf"row {e} {t}: ok\n" for e in PROP_EVENTS for t in PROP_TYPES],
            r"row move refusals: ok\n", r"row beneath refusals: ok\n",
            r"row recursive type changes: ok\n", r"row propagate_from: ok\n", r"row mount-max: ok\n",
            r"proptest: all passed\n"]

CASES = [
    program_case("fs_mount_calls", MOUNTTEST, args="rdinit=/bin/mounttest"),
    program_case("fs_mount_propagation", PROPTEST, args="rdinit=/bin/proptest"),
]
