// The per-process directories' entry tables and what their files share.
#pragma once

#include "proc_base.h"

namespace tarvo {

struct mm_struct;
struct task_files;

// Access modes of proc_may_access().
constexpr unsigned int PROC_ACCESS_READ = 1;
constexpr unsigned int PROC_ACCESS_ATTACH = 2;
constexpr unsigned int PROC_ACCESS_FSCREDS = 8;

using proc_task_show_t = int (*)(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
using proc_link_target_t = int (*)(dentry* d, path* out);

// One name of a process or thread directory.
struct proc_pid_entry {
	const char* name;
	unsigned int len;
	umode_t mode;
	const inode_operations* iops;
	const file_operations* fops;
	proc_task_show_t show;
	proc_link_target_t link;
};

extern const proc_pid_entry proc_tgid_table[];
extern const unsigned int proc_tgid_table_size;
extern const proc_pid_entry proc_tid_table[];
extern const unsigned int proc_tid_table_size;

extern const inode_operations proc_tgid_base_iops, proc_tid_base_iops, proc_task_dir_iops, proc_pid_default_iops;
extern const file_operations proc_tgid_base_fops, proc_tid_base_fops, proc_task_dir_fops;
extern const dentry_operations proc_pid_dentry_ops;

// ---- base.cpp ----
// The inode's task with a reference, or null when it has gone.
[[nodiscard]] task_struct* proc_task_of(const inode* i);
[[nodiscard]] pid_namespace* proc_pid_ns_of(const inode* i);
[[nodiscard]] bool proc_same_group(task_struct* a, task_struct* b);
[[nodiscard]] bool proc_may_access(task_struct* task, unsigned int mode);
// A user reference on the task's address space, or null (mmput it).
[[nodiscard]] mm_struct* proc_task_mm(task_struct* task);
// The task's exec-update lock for reading (killable: 0 or the error).
// Held from an access check until what it guards has been read, so an exec
// changing the task's credentials or space cannot come between.
[[nodiscard]] int proc_exec_update_lock(task_struct* task);
void proc_exec_update_unlock(task_struct* task);
// The address space for a caller that passes the access check of mode,
// both under the exec-update lock: 0 with a user reference in *out,
// -EACCES when refused, -ESRCH without a space, or the interrupted wait.
[[nodiscard]] int proc_task_mm_checked(task_struct* task, unsigned int mode, mm_struct** out);
// A use of the task's descriptor table, or null (files_put it).
[[nodiscard]] task_files* proc_task_files(task_struct* task);
// Copies the task's root and working directory (each with a reference,
// when asked) and its file-creation mask; false without an fs record.
bool proc_task_fs_read(task_struct* task, path* root, path* pwd, int* umask);
void proc_task_owner(task_struct* task, umode_t mode, u32* uid, u32* gid);
void proc_task_update_inode(task_struct* task, inode* i);
// Attribute changes of per-process inodes: never the mode.
int proc_pid_setattr(mount_idmap* idmap, dentry* d, attr_change* attr);
[[nodiscard]] inode* proc_task_make_inode(vfs_superblock* sb, task_struct* task, umode_t mode);
[[nodiscard]] bool proc_pid_visible(const proc_mount_info* info, task_struct* task, int min_level);
// Revalidation of a per-process dentry: retry without the lockless walk,
// invalid once the task is gone, else what refresh answers.
int proc_task_revalidate(dentry* d, unsigned int flags, bool (*refresh)(dentry* d, inode* i, task_struct* task));
// Emits "." and ".." at positions 0 and 1.
void proc_emit_dots(file* f, dir_iter_ctx* ctx);
bool proc_fill_dir_cache(file* f, dir_iter_ctx* ctx, const char* name, unsigned int len,
			 dentry* (*instantiate)(dentry* d, task_struct* task, const void* arg), task_struct* task,
			 const void* arg);

// ---- pid_files.cpp ----
// Opens a single-show file of a per-process table entry.
int proc_task_single_open(inode* i, file* f);
extern const file_operations proc_task_single_fops, proc_comm_fops, proc_timerslack_fops;
extern const file_operations proc_oom_adj_fops, proc_oom_score_adj_fops, proc_mem_fops, proc_maps_fops;
extern const inode_operations proc_pid_link_iops;
// Reading a per-process link: the path text of the object it names.
int proc_pid_readlink(dentry* d, char* ubuf, int buflen);
// Copies up to len bytes of the address space at addr; the bytes copied.
[[nodiscard]] long proc_mm_read(mm_struct* mm, unsigned long addr, char* buf, size_t len);

// ---- pid_map_files.cpp ----
extern const inode_operations proc_map_files_dir_iops;
extern const file_operations proc_map_files_dir_fops;
// An area name "start-end" in lowercase hex without leading zeros.
[[nodiscard]] bool proc_parse_area_name(const char* name, unsigned int len, unsigned long* start, unsigned long* end);

// ---- pid_fd.cpp ----
extern const inode_operations proc_fd_dir_iops, proc_fdinfo_dir_iops;
extern const file_operations proc_fd_dir_fops, proc_fdinfo_dir_fops;

// ---- Show routines and link targets of the tables ----
int proc_status_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tgid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_tid_stat_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_statm_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_limits_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_mounts_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_mountinfo_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_maps_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_cmdline_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_environ_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_comm_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_timerslack_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_syscall_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_oom_adj_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_oom_score_adj_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_mountstats_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_auxv_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_personality_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_oom_score_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_arch_status_show(seq_file* m, pid_namespace* ns, pid* p, task_struct* task);
int proc_cwd_link(dentry* d, path* out);
int proc_root_link(dentry* d, path* out);
int proc_exe_link(dentry* d, path* out);

} // namespace tarvo
