from guest import Case

CASES = [
    # Names and paths over the ramfs root: walks with "..", links and their limit, creating,
    # removing and renaming entries, open flags and openat2 resolve restrictions, status
    # fields, path text, permission checks and kernel file reading.
    Case("fs_names_ktest", image="zippet-test",
         append="ktest=fs_names_walk,fs_names_symlinks,fs_names_create_remove,fs_names_rename,"
                "fs_names_open,fs_names_resolve,fs_names_stat_and_text,fs_names_permissions,"
                "fs_names_kernel_read_file,fs_names_mounts,fs_names_attributes",
         exit=0, forbid=[r"WARNING", r"BUG", r"Oops"]),
]
