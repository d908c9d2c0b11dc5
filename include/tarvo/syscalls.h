// System-call numbers and their handlers, the x86-64 user ABI numbering.
//
// Every handler takes the caller's register frame and returns the value
// that becomes the caller's rax: a result, or a negated error number.
// SYSCALL_LIST names each number that has a handler, with its kind:
//   built        - served by its owning subsystem;
//   later        - its owner does not exist yet: a weak default answers
//                  -ENOSYS until the owner's strong definition is linked;
//   unconfigured - not part of this system: its own entry answers -ENOSYS.
// Numbers missing from the list (withdrawn or never assigned) share
// `syscall_absent`.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pt_regs;

constexpr unsigned int NR_SYSCALLS = 463;

using syscall_fn = long (*)(pt_regs* regs);

// clang-format off
#define SYSCALL_LIST(X) \
	X(0, read, built) \
	X(1, write, built) \
	X(2, open, built) \
	X(3, close, built) \
	X(4, stat, built) \
	X(5, fstat, built) \
	X(6, lstat, built) \
	X(7, poll, built) \
	X(8, lseek, built) \
	X(9, mmap, built) \
	X(10, mprotect, built) \
	X(11, munmap, built) \
	X(12, brk, built) \
	X(13, rt_sigaction, built) \
	X(14, rt_sigprocmask, built) \
	X(15, rt_sigreturn, built) \
	X(16, ioctl, built) \
	X(17, pread64, built) \
	X(18, pwrite64, built) \
	X(19, readv, built) \
	X(20, writev, built) \
	X(21, access, built) \
	X(22, pipe, built) \
	X(23, select, built) \
	X(24, sched_yield, built) \
	X(25, mremap, built) \
	X(26, msync, built) \
	X(27, mincore, built) \
	X(28, madvise, built) \
	X(29, shmget, later) \
	X(30, shmat, later) \
	X(31, shmctl, later) \
	X(32, dup, built) \
	X(33, dup2, built) \
	X(34, pause, built) \
	X(35, nanosleep, built) \
	X(36, getitimer, later) \
	X(37, alarm, later) \
	X(38, setitimer, later) \
	X(39, getpid, built) \
	X(40, sendfile, later) \
	X(41, socket, later) \
	X(42, connect, later) \
	X(43, accept, later) \
	X(44, sendto, later) \
	X(45, recvfrom, later) \
	X(46, sendmsg, later) \
	X(47, recvmsg, later) \
	X(48, shutdown, later) \
	X(49, bind, later) \
	X(50, listen, later) \
	X(51, getsockname, later) \
	X(52, getpeername, later) \
	X(53, socketpair, later) \
	X(54, setsockopt, later) \
	X(55, getsockopt, later) \
	X(56, clone, built) \
	X(57, fork, built) \
	X(58, vfork, built) \
	X(59, execve, built) \
	X(60, exit, built) \
	X(61, wait4, built) \
	X(62, kill, built) \
	X(63, uname, built) \
	X(64, semget, later) \
	X(65, semop, later) \
	X(66, semctl, later) \
	X(67, shmdt, later) \
	X(68, msgget, later) \
	X(69, msgsnd, later) \
	X(70, msgrcv, later) \
	X(71, msgctl, later) \
	X(72, fcntl, built) \
	X(73, flock, later) \
	X(74, fsync, built) \
	X(75, fdatasync, built) \
	X(76, truncate, built) \
	X(77, ftruncate, built) \
	X(78, getdents, built) \
	X(79, getcwd, built) \
	X(80, chdir, built) \
	X(81, fchdir, built) \
	X(82, rename, built) \
	X(83, mkdir, built) \
	X(84, rmdir, built) \
	X(85, creat, built) \
	X(86, link, built) \
	X(87, unlink, built) \
	X(88, symlink, built) \
	X(89, readlink, built) \
	X(90, chmod, built) \
	X(91, fchmod, built) \
	X(92, chown, built) \
	X(93, fchown, built) \
	X(94, lchown, built) \
	X(95, umask, built) \
	X(96, gettimeofday, built) \
	X(97, getrlimit, built) \
	X(98, getrusage, built) \
	X(99, sysinfo, built) \
	X(100, times, built) \
	X(101, ptrace, built) \
	X(102, getuid, built) \
	X(103, syslog, built) \
	X(104, getgid, built) \
	X(105, setuid, built) \
	X(106, setgid, built) \
	X(107, geteuid, built) \
	X(108, getegid, built) \
	X(109, setpgid, built) \
	X(110, getppid, built) \
	X(111, getpgrp, built) \
	X(112, setsid, built) \
	X(113, setreuid, built) \
	X(114, setregid, built) \
	X(115, getgroups, built) \
	X(116, setgroups, built) \
	X(117, setresuid, built) \
	X(118, getresuid, built) \
	X(119, setresgid, built) \
	X(120, getresgid, built) \
	X(121, getpgid, built) \
	X(122, setfsuid, built) \
	X(123, setfsgid, built) \
	X(124, getsid, built) \
	X(125, capget, built) \
	X(126, capset, built) \
	X(127, rt_sigpending, built) \
	X(128, rt_sigtimedwait, built) \
	X(129, rt_sigqueueinfo, built) \
	X(130, rt_sigsuspend, built) \
	X(131, sigaltstack, built) \
	X(132, utime, built) \
	X(133, mknod, built) \
	X(135, personality, later) \
	X(136, ustat, built) \
	X(137, statfs, built) \
	X(138, fstatfs, built) \
	X(139, sysfs, unconfigured) \
	X(140, getpriority, built) \
	X(141, setpriority, built) \
	X(142, sched_setparam, later) \
	X(143, sched_getparam, later) \
	X(144, sched_setscheduler, later) \
	X(145, sched_getscheduler, later) \
	X(146, sched_get_priority_max, later) \
	X(147, sched_get_priority_min, later) \
	X(148, sched_rr_get_interval, later) \
	X(149, mlock, built) \
	X(150, munlock, built) \
	X(151, mlockall, built) \
	X(152, munlockall, built) \
	X(153, vhangup, built) \
	X(154, modify_ldt, unconfigured) \
	X(155, pivot_root, built) \
	X(157, prctl, built) \
	X(158, arch_prctl, built) \
	X(159, adjtimex, later) \
	X(160, setrlimit, built) \
	X(161, chroot, built) \
	X(162, sync, built) \
	X(163, acct, unconfigured) \
	X(164, settimeofday, built) \
	X(165, mount, built) \
	X(166, umount2, built) \
	X(167, swapon, later) \
	X(168, swapoff, later) \
	X(169, reboot, built) \
	X(170, sethostname, built) \
	X(171, setdomainname, built) \
	X(172, iopl, built) \
	X(173, ioperm, built) \
	X(175, init_module, later) \
	X(176, delete_module, later) \
	X(179, quotactl, unconfigured) \
	X(186, gettid, built) \
	X(187, readahead, later) \
	X(188, setxattr, built) \
	X(189, lsetxattr, built) \
	X(190, fsetxattr, built) \
	X(191, getxattr, built) \
	X(192, lgetxattr, built) \
	X(193, fgetxattr, built) \
	X(194, listxattr, built) \
	X(195, llistxattr, built) \
	X(196, flistxattr, built) \
	X(197, removexattr, built) \
	X(198, lremovexattr, built) \
	X(199, fremovexattr, built) \
	X(200, tkill, built) \
	X(201, time, built) \
	X(202, futex, later) \
	X(203, sched_setaffinity, built) \
	X(204, sched_getaffinity, built) \
	X(206, io_setup, unconfigured) \
	X(207, io_destroy, unconfigured) \
	X(208, io_getevents, unconfigured) \
	X(209, io_submit, unconfigured) \
	X(210, io_cancel, unconfigured) \
	X(213, epoll_create, later) \
	X(216, remap_file_pages, later) \
	X(217, getdents64, built) \
	X(218, set_tid_address, built) \
	X(219, restart_syscall, built) \
	X(220, semtimedop, later) \
	X(221, fadvise64, later) \
	X(222, timer_create, later) \
	X(223, timer_settime, later) \
	X(224, timer_gettime, later) \
	X(225, timer_getoverrun, later) \
	X(226, timer_delete, later) \
	X(227, clock_settime, built) \
	X(228, clock_gettime, built) \
	X(229, clock_getres, built) \
	X(230, clock_nanosleep, built) \
	X(231, exit_group, built) \
	X(232, epoll_wait, later) \
	X(233, epoll_ctl, later) \
	X(234, tgkill, built) \
	X(235, utimes, built) \
	X(237, mbind, unconfigured) \
	X(238, set_mempolicy, unconfigured) \
	X(239, get_mempolicy, unconfigured) \
	X(240, mq_open, unconfigured) \
	X(241, mq_unlink, unconfigured) \
	X(242, mq_timedsend, unconfigured) \
	X(243, mq_timedreceive, unconfigured) \
	X(244, mq_notify, unconfigured) \
	X(245, mq_getsetattr, unconfigured) \
	X(246, kexec_load, unconfigured) \
	X(247, waitid, built) \
	X(248, add_key, unconfigured) \
	X(249, request_key, unconfigured) \
	X(250, keyctl, unconfigured) \
	X(251, ioprio_set, later) \
	X(252, ioprio_get, later) \
	X(253, inotify_init, later) \
	X(254, inotify_add_watch, later) \
	X(255, inotify_rm_watch, later) \
	X(256, migrate_pages, unconfigured) \
	X(257, openat, built) \
	X(258, mkdirat, built) \
	X(259, mknodat, built) \
	X(260, fchownat, built) \
	X(261, futimesat, built) \
	X(262, newfstatat, built) \
	X(263, unlinkat, built) \
	X(264, renameat, built) \
	X(265, linkat, built) \
	X(266, symlinkat, built) \
	X(267, readlinkat, built) \
	X(268, fchmodat, built) \
	X(269, faccessat, built) \
	X(270, pselect6, built) \
	X(271, ppoll, built) \
	X(272, unshare, built) \
	X(273, set_robust_list, later) \
	X(274, get_robust_list, later) \
	X(275, splice, later) \
	X(276, tee, later) \
	X(277, sync_file_range, built) \
	X(278, vmsplice, later) \
	X(279, move_pages, unconfigured) \
	X(280, utimensat, built) \
	X(281, epoll_pwait, later) \
	X(282, signalfd, later) \
	X(283, timerfd_create, later) \
	X(284, eventfd, later) \
	X(285, fallocate, built) \
	X(286, timerfd_settime, later) \
	X(287, timerfd_gettime, later) \
	X(288, accept4, later) \
	X(289, signalfd4, later) \
	X(290, eventfd2, later) \
	X(291, epoll_create1, later) \
	X(292, dup3, built) \
	X(293, pipe2, built) \
	X(294, inotify_init1, later) \
	X(295, preadv, built) \
	X(296, pwritev, built) \
	X(297, rt_tgsigqueueinfo, built) \
	X(298, perf_event_open, later) \
	X(299, recvmmsg, later) \
	X(300, fanotify_init, later) \
	X(301, fanotify_mark, later) \
	X(302, prlimit64, built) \
	X(303, name_to_handle_at, later) \
	X(304, open_by_handle_at, later) \
	X(305, clock_adjtime, later) \
	X(306, syncfs, built) \
	X(307, sendmmsg, later) \
	X(308, setns, later) \
	X(309, getcpu, built) \
	X(310, process_vm_readv, unconfigured) \
	X(311, process_vm_writev, unconfigured) \
	X(312, kcmp, later) \
	X(313, finit_module, later) \
	X(314, sched_setattr, later) \
	X(315, sched_getattr, later) \
	X(316, renameat2, built) \
	X(317, seccomp, unconfigured) \
	X(318, getrandom, built) \
	X(319, memfd_create, later) \
	X(320, kexec_file_load, unconfigured) \
	X(321, bpf, later) \
	X(322, execveat, built) \
	X(323, userfaultfd, unconfigured) \
	X(324, membarrier, built) \
	X(325, mlock2, built) \
	X(326, copy_file_range, later) \
	X(327, preadv2, built) \
	X(328, pwritev2, built) \
	X(329, pkey_mprotect, unconfigured) \
	X(330, pkey_alloc, unconfigured) \
	X(331, pkey_free, unconfigured) \
	X(332, statx, built) \
	X(333, io_pgetevents, unconfigured) \
	X(334, rseq, unconfigured) \
	X(335, uretprobe, unconfigured) \
	X(424, pidfd_send_signal, built) \
	X(425, io_uring_setup, unconfigured) \
	X(426, io_uring_enter, unconfigured) \
	X(427, io_uring_register, unconfigured) \
	X(428, open_tree, built) \
	X(429, move_mount, built) \
	X(430, fsopen, built) \
	X(431, fsconfig, built) \
	X(432, fsmount, built) \
	X(433, fspick, built) \
	X(434, pidfd_open, built) \
	X(435, clone3, built) \
	X(436, close_range, built) \
	X(437, openat2, built) \
	X(438, pidfd_getfd, built) \
	X(439, faccessat2, built) \
	X(440, process_madvise, later) \
	X(441, epoll_pwait2, later) \
	X(442, mount_setattr, built) \
	X(443, quotactl_fd, unconfigured) \
	X(444, landlock_create_ruleset, unconfigured) \
	X(445, landlock_add_rule, unconfigured) \
	X(446, landlock_restrict_self, unconfigured) \
	X(447, memfd_secret, unconfigured) \
	X(448, process_mrelease, later) \
	X(449, futex_waitv, later) \
	X(450, set_mempolicy_home_node, unconfigured) \
	X(451, cachestat, unconfigured) \
	X(452, fchmodat2, built) \
	X(453, map_shadow_stack, unconfigured) \
	X(454, futex_wake, later) \
	X(455, futex_wait, later) \
	X(456, futex_requeue, later) \
	X(457, statmount, later) \
	X(458, listmount, later) \
	X(459, lsm_get_self_attr, unconfigured) \
	X(460, lsm_set_self_attr, unconfigured) \
	X(461, lsm_list_modules, unconfigured) \
	X(462, mseal, built)
// clang-format on

#define SYSCALL_DECLARE(nr, name, kind) long sys_##name(pt_regs* regs);
SYSCALL_LIST(SYSCALL_DECLARE)
#undef SYSCALL_DECLARE

// The shared entry of numbers without a call: -ENOSYS, touching nothing.
long syscall_absent(pt_regs* regs);

// Calls the handler of nr (0..NR_SYSCALLS-1; any other number ends in
// syscall_absent) and returns its result. Dispatch is by comparisons and
// direct calls, never an indirect branch the caller's number could steer.
long syscall_invoke(pt_regs* regs, unsigned int nr);

// The handlers in number order, syscall_absent in the unassigned slots.
extern const syscall_fn sys_call_table[NR_SYSCALLS];

} // namespace tarvo
