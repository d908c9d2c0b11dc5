// What the root, the entry tree and the per-process directories ask of
// each other.
#pragma once

#include "internal.h"

namespace tarvo {

// Root listing positions below this belong to the registered entries.
constexpr s64 PROC_ROOT_PROCESS_FIRST = 256;

void proc_set_times(inode* i);

// ---- Per-process directories (base.cpp) ----
void proc_base_start();
[[nodiscard]] dentry* proc_process_lookup(dentry* d, unsigned int flags);
int proc_process_readdir(file* f, dir_iter_ctx* ctx);
[[nodiscard]] unsigned int proc_process_count();
// Takes a per-process inode off its pid's list (eviction).
void proc_pid_forget_inode(proc_inode* pi);
// Invalidates every directory inode of a pid whose task has gone.
void proc_pid_flush_inodes(pid* p);

// ---- The root (root.cpp) ----
[[nodiscard]] unsigned int proc_self_inum();
[[nodiscard]] unsigned int proc_thread_self_inum();

// ---- System-wide files (reports.cpp, tty.cpp) ----
void proc_reports_start();
void proc_tty_start();

} // namespace tarvo
