// Dispatch of a system-call number to its handler. The switch is compiled
// without jump tables: the number selects a direct call through a tree of
// comparisons, never an indirect branch that a user-chosen number could
// steer under misprediction.
#include <tarvo/errno.h>
#include <tarvo/syscalls.h>

namespace tarvo {

long syscall_absent(pt_regs* regs) { return -ENOSYS; }

#define SYSCALL_CASE(nr, name, kind) \
	case nr:                     \
		return sys_##name(regs);

__attribute__((optimize("no-jump-tables"))) long syscall_invoke(pt_regs* regs, unsigned int nr)
{
	switch (nr) {
		SYSCALL_LIST(SYSCALL_CASE)
	default:
		return syscall_absent(regs);
	}
}
#undef SYSCALL_CASE

// In number order; syscall_absent fills the withdrawn and unassigned
// numbers. The dispatcher does not read it.
const syscall_fn sys_call_table[NR_SYSCALLS] = {
	/*   0 */ sys_read, sys_write, sys_open, sys_close,
	/*   4 */ sys_stat, sys_fstat, sys_lstat, sys_poll,
	/*   8 */ sys_lseek, sys_mmap, sys_mprotect, sys_munmap,
	/*  12 */ sys_brk, sys_rt_sigaction, sys_rt_sigprocmask, sys_rt_sigreturn,
	/*  16 */ sys_ioctl, sys_pread64, sys_pwrite64, sys_readv,
	/*  20 */ sys_writev, sys_access, sys_pipe, sys_select,
	/*  24 */ sys_sched_yield, sys_mremap, sys_msync, sys_mincore,
	/*  28 */ sys_madvise, sys_shmget, sys_shmat, sys_shmctl,
	/*  32 */ sys_dup, sys_dup2, sys_pause, sys_nanosleep,
	/*  36 */ sys_getitimer, sys_alarm, sys_setitimer, sys_getpid,
	/*  40 */ sys_sendfile, sys_socket, sys_connect, sys_accept,
	/*  44 */ sys_sendto, sys_recvfrom, sys_sendmsg, sys_recvmsg,
	/*  48 */ sys_shutdown, sys_bind, sys_listen, sys_getsockname,
	/*  52 */ sys_getpeername, sys_socketpair, sys_setsockopt, sys_getsockopt,
	/*  56 */ sys_clone, sys_fork, sys_vfork, sys_execve,
	/*  60 */ sys_exit, sys_wait4, sys_kill, sys_uname,
	/*  64 */ sys_semget, sys_semop, sys_semctl, sys_shmdt,
	/*  68 */ sys_msgget, sys_msgsnd, sys_msgrcv, sys_msgctl,
	/*  72 */ sys_fcntl, sys_flock, sys_fsync, sys_fdatasync,
	/*  76 */ sys_truncate, sys_ftruncate, sys_getdents, sys_getcwd,
	/*  80 */ sys_chdir, sys_fchdir, sys_rename, sys_mkdir,
	/*  84 */ sys_rmdir, sys_creat, sys_link, sys_unlink,
	/*  88 */ sys_symlink, sys_readlink, sys_chmod, sys_fchmod,
	/*  92 */ sys_chown, sys_fchown, sys_lchown, sys_umask,
	/*  96 */ sys_gettimeofday, sys_getrlimit, sys_getrusage, sys_sysinfo,
	/* 100 */ sys_times, sys_ptrace, sys_getuid, sys_syslog,
	/* 104 */ sys_getgid, sys_setuid, sys_setgid, sys_geteuid,
	/* 108 */ sys_getegid, sys_setpgid, sys_getppid, sys_getpgrp,
	/* 112 */ sys_setsid, sys_setreuid, sys_setregid, sys_getgroups,
	/* 116 */ sys_setgroups, sys_setresuid, sys_getresuid, sys_setresgid,
	/* 120 */ sys_getresgid, sys_getpgid, sys_setfsuid, sys_setfsgid,
	/* 124 */ sys_getsid, sys_capget, sys_capset, sys_rt_sigpending,
	/* 128 */ sys_rt_sigtimedwait, sys_rt_sigqueueinfo, sys_rt_sigsuspend, sys_sigaltstack,
	/* 132 */ sys_utime, sys_mknod, syscall_absent, sys_personality,
	/* 136 */ sys_ustat, sys_statfs, sys_fstatfs, sys_sysfs,
	/* 140 */ sys_getpriority, sys_setpriority, sys_sched_setparam, sys_sched_getparam,
	/* 144 */ sys_sched_setscheduler, sys_sched_getscheduler, sys_sched_get_priority_max, sys_sched_get_priority_min,
	/* 148 */ sys_sched_rr_get_interval, sys_mlock, sys_munlock, sys_mlockall,
	/* 152 */ sys_munlockall, sys_vhangup, sys_modify_ldt, sys_pivot_root,
	/* 156 */ syscall_absent, sys_prctl, sys_arch_prctl, sys_adjtimex,
	/* 160 */ sys_setrlimit, sys_chroot, sys_sync, sys_acct,
	/* 164 */ sys_settimeofday, sys_mount, sys_umount2, sys_swapon,
	/* 168 */ sys_swapoff, sys_reboot, sys_sethostname, sys_setdomainname,
	/* 172 */ sys_iopl, sys_ioperm, syscall_absent, sys_init_module,
	/* 176 */ sys_delete_module, syscall_absent, syscall_absent, sys_quotactl,
	/* 180 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 184 */ syscall_absent, syscall_absent, sys_gettid, sys_readahead,
	/* 188 */ sys_setxattr, sys_lsetxattr, sys_fsetxattr, sys_getxattr,
	/* 192 */ sys_lgetxattr, sys_fgetxattr, sys_listxattr, sys_llistxattr,
	/* 196 */ sys_flistxattr, sys_removexattr, sys_lremovexattr, sys_fremovexattr,
	/* 200 */ sys_tkill, sys_time, sys_futex, sys_sched_setaffinity,
	/* 204 */ sys_sched_getaffinity, syscall_absent, sys_io_setup, sys_io_destroy,
	/* 208 */ sys_io_getevents, sys_io_submit, sys_io_cancel, syscall_absent,
	/* 212 */ syscall_absent, sys_epoll_create, syscall_absent, syscall_absent,
	/* 216 */ sys_remap_file_pages, sys_getdents64, sys_set_tid_address, sys_restart_syscall,
	/* 220 */ sys_semtimedop, sys_fadvise64, sys_timer_create, sys_timer_settime,
	/* 224 */ sys_timer_gettime, sys_timer_getoverrun, sys_timer_delete, sys_clock_settime,
	/* 228 */ sys_clock_gettime, sys_clock_getres, sys_clock_nanosleep, sys_exit_group,
	/* 232 */ sys_epoll_wait, sys_epoll_ctl, sys_tgkill, sys_utimes,
	/* 236 */ syscall_absent, sys_mbind, sys_set_mempolicy, sys_get_mempolicy,
	/* 240 */ sys_mq_open, sys_mq_unlink, sys_mq_timedsend, sys_mq_timedreceive,
	/* 244 */ sys_mq_notify, sys_mq_getsetattr, sys_kexec_load, sys_waitid,
	/* 248 */ sys_add_key, sys_request_key, sys_keyctl, sys_ioprio_set,
	/* 252 */ sys_ioprio_get, sys_inotify_init, sys_inotify_add_watch, sys_inotify_rm_watch,
	/* 256 */ sys_migrate_pages, sys_openat, sys_mkdirat, sys_mknodat,
	/* 260 */ sys_fchownat, sys_futimesat, sys_newfstatat, sys_unlinkat,
	/* 264 */ sys_renameat, sys_linkat, sys_symlinkat, sys_readlinkat,
	/* 268 */ sys_fchmodat, sys_faccessat, sys_pselect6, sys_ppoll,
	/* 272 */ sys_unshare, sys_set_robust_list, sys_get_robust_list, sys_splice,
	/* 276 */ sys_tee, sys_sync_file_range, sys_vmsplice, sys_move_pages,
	/* 280 */ sys_utimensat, sys_epoll_pwait, sys_signalfd, sys_timerfd_create,
	/* 284 */ sys_eventfd, sys_fallocate, sys_timerfd_settime, sys_timerfd_gettime,
	/* 288 */ sys_accept4, sys_signalfd4, sys_eventfd2, sys_epoll_create1,
	/* 292 */ sys_dup3, sys_pipe2, sys_inotify_init1, sys_preadv,
	/* 296 */ sys_pwritev, sys_rt_tgsigqueueinfo, sys_perf_event_open, sys_recvmmsg,
	/* 300 */ sys_fanotify_init, sys_fanotify_mark, sys_prlimit64, sys_name_to_handle_at,
	/* 304 */ sys_open_by_handle_at, sys_clock_adjtime, sys_syncfs, sys_sendmmsg,
	/* 308 */ sys_setns, sys_getcpu, sys_process_vm_readv, sys_process_vm_writev,
	/* 312 */ sys_kcmp, sys_finit_module, sys_sched_setattr, sys_sched_getattr,
	/* 316 */ sys_renameat2, sys_seccomp, sys_getrandom, sys_memfd_create,
	/* 320 */ sys_kexec_file_load, sys_bpf, sys_execveat, sys_userfaultfd,
	/* 324 */ sys_membarrier, sys_mlock2, sys_copy_file_range, sys_preadv2,
	/* 328 */ sys_pwritev2, sys_pkey_mprotect, sys_pkey_alloc, sys_pkey_free,
	/* 332 */ sys_statx, sys_io_pgetevents, sys_rseq, sys_uretprobe,
	/* 336 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 340 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 344 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 348 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 352 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 356 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 360 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 364 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 368 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 372 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 376 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 380 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 384 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 388 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 392 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 396 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 400 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 404 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 408 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 412 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 416 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 420 */ syscall_absent, syscall_absent, syscall_absent, syscall_absent,
	/* 424 */ sys_pidfd_send_signal, sys_io_uring_setup, sys_io_uring_enter, sys_io_uring_register,
	/* 428 */ sys_open_tree, sys_move_mount, sys_fsopen, sys_fsconfig,
	/* 432 */ sys_fsmount, sys_fspick, sys_pidfd_open, sys_clone3,
	/* 436 */ sys_close_range, sys_openat2, sys_pidfd_getfd, sys_faccessat2,
	/* 440 */ sys_process_madvise, sys_epoll_pwait2, sys_mount_setattr, sys_quotactl_fd,
	/* 444 */ sys_landlock_create_ruleset, sys_landlock_add_rule, sys_landlock_restrict_self, sys_memfd_secret,
	/* 448 */ sys_process_mrelease, sys_futex_waitv, sys_set_mempolicy_home_node, sys_cachestat,
	/* 452 */ sys_fchmodat2, sys_map_shadow_stack, sys_futex_wake, sys_futex_wait,
	/* 456 */ sys_futex_requeue, sys_statmount, sys_listmount, sys_lsm_get_self_attr,
	/* 460 */ sys_lsm_set_self_attr, sys_lsm_list_modules, sys_mseal,
};

} // namespace tarvo
