// The entries of process and thread directories, in listing order.
#include <tarvo/stat.h>

#include "proc_pid.h"

namespace tarvo {

namespace {

constexpr proc_pid_entry dir_entry(const char* name, umode_t mode, const inode_operations* iops,
				   const file_operations* fops)
{
	return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFDIR | mode), iops, fops, nullptr, nullptr};
}

constexpr proc_pid_entry show_entry(const char* name, umode_t mode, proc_task_show_t show)
{
	return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFREG | mode), nullptr, &proc_task_single_fops, show,
		nullptr};
}

constexpr proc_pid_entry link_entry(const char* name, proc_link_target_t target)
{
	return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFLNK | 0777), &proc_pid_link_iops, nullptr, nullptr,
		target};
}

// A single-show file with a write of its own.
constexpr proc_pid_entry rw_entry(const char* name, umode_t mode, const file_operations* fops, proc_task_show_t show)
{
	return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFREG | mode), nullptr, fops, show, nullptr};
}

} // namespace

const proc_pid_entry proc_tgid_table[] = {
	dir_entry("task", 0555, &proc_task_dir_iops, &proc_task_dir_fops),
	dir_entry("fd", 0500, &proc_fd_dir_iops, &proc_fd_dir_fops),
	dir_entry("map_files", 0500, &proc_map_files_dir_iops, &proc_map_files_dir_fops),
	dir_entry("fdinfo", 0555, &proc_fdinfo_dir_iops, &proc_fdinfo_dir_fops),
	show_entry("environ", 0400, proc_environ_show),
	show_entry("auxv", 0400, proc_auxv_show),
	show_entry("status", 0444, proc_status_show),
	show_entry("personality", 0400, proc_personality_show),
	show_entry("limits", 0444, proc_limits_show),
	rw_entry("comm", 0644, &proc_comm_fops, proc_comm_show),
	show_entry("syscall", 0400, proc_syscall_show),
	show_entry("cmdline", 0444, proc_cmdline_show),
	show_entry("stat", 0444, proc_tgid_stat_show),
	show_entry("statm", 0444, proc_statm_show),
	rw_entry("maps", 0444, &proc_maps_fops, proc_maps_show),
	rw_entry("mem", 0600, &proc_mem_fops, nullptr),
	link_entry("cwd", proc_cwd_link),
	link_entry("root", proc_root_link),
	link_entry("exe", proc_exe_link),
	show_entry("mounts", 0444, proc_mounts_show),
	show_entry("mountinfo", 0444, proc_mountinfo_show),
	show_entry("mountstats", 0400, proc_mountstats_show),
	show_entry("oom_score", 0444, proc_oom_score_show),
	rw_entry("oom_adj", 0644, &proc_oom_adj_fops, proc_oom_adj_show),
	rw_entry("oom_score_adj", 0644, &proc_oom_score_adj_fops, proc_oom_score_adj_show),
	rw_entry("timerslack_ns", 0666, &proc_timerslack_fops, proc_timerslack_show),
	show_entry("arch_status", 0444, proc_arch_status_show),
};
const unsigned int proc_tgid_table_size = sizeof(proc_tgid_table) / sizeof(proc_tgid_table[0]);

const proc_pid_entry proc_tid_table[] = {
	dir_entry("fd", 0500, &proc_fd_dir_iops, &proc_fd_dir_fops),
	dir_entry("fdinfo", 0555, &proc_fdinfo_dir_iops, &proc_fdinfo_dir_fops),
	show_entry("environ", 0400, proc_environ_show),
	show_entry("auxv", 0400, proc_auxv_show),
	show_entry("status", 0444, proc_status_show),
	show_entry("personality", 0400, proc_personality_show),
	show_entry("limits", 0444, proc_limits_show),
	rw_entry("comm", 0644, &proc_comm_fops, proc_comm_show),
	show_entry("syscall", 0400, proc_syscall_show),
	show_entry("cmdline", 0444, proc_cmdline_show),
	show_entry("stat", 0444, proc_tid_stat_show),
	show_entry("statm", 0444, proc_statm_show),
	rw_entry("maps", 0444, &proc_maps_fops, proc_maps_show),
	rw_entry("mem", 0600, &proc_mem_fops, nullptr),
	link_entry("cwd", proc_cwd_link),
	link_entry("root", proc_root_link),
	link_entry("exe", proc_exe_link),
	show_entry("mounts", 0444, proc_mounts_show),
	show_entry("mountinfo", 0444, proc_mountinfo_show),
	show_entry("oom_score", 0444, proc_oom_score_show),
	rw_entry("oom_adj", 0644, &proc_oom_adj_fops, proc_oom_adj_show),
	rw_entry("oom_score_adj", 0644, &proc_oom_score_adj_fops, proc_oom_score_adj_show),
	show_entry("arch_status", 0444, proc_arch_status_show),
};
const unsigned int proc_tid_table_size = sizeof(proc_tid_table) / sizeof(proc_tid_table[0]);

} // namespace tarvo
