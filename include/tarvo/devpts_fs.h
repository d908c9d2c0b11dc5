// The pseudo-terminal file system: one node per slave of a pty pair and a
// "ptmx" node, in independent instances, each with its own index space.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

struct devpts_instance;

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int DEVPTS_MAX_PTYS = 0x100000;

// Global limits: pairs in use system-wide may not reach pty_max_total,
// less pty_reserved for instances without the reserve flag.
extern int pty_max_total;
extern int pty_reserved;
extern atomic_t pty_in_use;

// The mount of the instance a ptmx file belongs to (counted) or ENODEV.
[[nodiscard]] mount_view* devpts_find_mount(file* ptmx, devpts_instance* inst);
// The instance of a ptmx file (its super block pinned) or an error.
[[nodiscard]] devpts_instance* devpts_get_instance(file* ptmx);
void devpts_put_instance(devpts_instance* inst);

// The lowest free index, or -ENOSPC / -ENOMEM.
[[nodiscard]] int devpts_alloc_index(devpts_instance* inst);
void devpts_free_index(devpts_instance* inst, int idx);

// The slave node of index (named by the decimal index) carrying data, or
// ERR_PTR(-ENOMEM); the file system holds it until devpts_remove_slave.
[[nodiscard]] dentry* devpts_add_slave(devpts_instance* inst, int index, void* data);
// The data of a slave node; nullptr for anything not on devpts.
[[nodiscard]] void* devpts_slave_data(dentry* d);
void devpts_remove_slave(dentry* d);

} // namespace tarvo
