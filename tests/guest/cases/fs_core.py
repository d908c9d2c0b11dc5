from guest import Case

CASES = [
    # Start-up reports the file layer's hash tables and mounts a ramfs root.
    Case("fs_core_boot",
         expect=[r"Dentry cache hash table entries: \d+ \(order: \d+, \d+ bytes, linear\)",
                 r"Inode-cache hash table entries: \d+ \(order: \d+, \d+ bytes, linear\)",
                 r"Mount-cache hash table entries: \d+ \(order: \d+, \d+ bytes, vmalloc\)",
                 r"Mountpoint-cache hash table entries: \d+ \(order: \d+, \d+ bytes, vmalloc\)"],
         forbid=[r"Can't create rootfs", r"Failed to allocate"],
         until=r"Mountpoint-cache hash table entries: .*\n"),
    # "dhash_entries=" in hexadecimal sizes the dentry table to the next power of two.
    Case("fs_core_dhash_param",
         append="earlyprintk=serial,ttyS0,115200 dhash_entries=0x3e8",
         expect=[r"Dentry cache hash table entries: 1024 \(order: 1, 8192 bytes, linear\)"],
         until=r"Dentry cache hash table entries: .*\n"),
    # The root is a ramfs; a ramfs tree is built, mounted on, unmounted and torn down cleanly.
    Case("fs_core_ktest", image="zippet-test", append="ktest=fs_core_root,fs_core_ramfs_tree,fs_core_special_nodes,fs_core_fsconfig", exit=0,
         forbid=[r"still in use", r"Busy inodes", r"WARNING"]),
]
