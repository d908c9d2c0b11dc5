from guest import Case
from cases.user import program_case

CASES = [
    # Names and paths over the ramfs root: walks with "..", links and their limit, creating,
    # removing and renaming entries, open flags and openat2 resolve restrictions, status
    # fields, path text, permission checks and kernel file reading.
    Case("fs_names_ktest", image="zippet-test",
         append="ktest=fs_names_walk,fs_names_symlinks,fs_names_create_remove,fs_names_rename,"
                "fs_names_open,fs_names_resolve,fs_names_stat_and_text,fs_names_permissions,"
                "fs_names_kernel_read_file,fs_names_mounts,fs_names_attributes",
         exit=0, forbid=[r"WARNING", r"BUG", r"Oops"]),
    # tests/user/pathtest.c: the host walk tables from user mode through open and openat2,
    # the open-flag rules and the error order of the name calls.
    program_case("fs_names_user_paths", [r"Run /bin/pathtest as init process\n", r"pathtest: all passed\n"],
                 args="rdinit=/bin/pathtest"),
    # tests/user/fsstat.c: /proc/devices and the open-file, inode and dentry counts.
    program_case("fs_names_user_counts", [r"Run /bin/fsstat as init process\n", r"Character devices:\n", r"  1 mem\n", r"  5 /dev/tty\n",
                                          r"VFS: file-max limit \d+ reached\n", r"fsstat: all passed\n"],
                 args="rdinit=/bin/fsstat"),
]
