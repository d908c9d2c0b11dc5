// The clone3 argument record and its rules: versions of 64, 80 and 88
// bytes; larger records are accepted when their extra bytes are zero.
// Pure checks, shared with the host tests.
#pragma once

#include <tarvo/errno.h>
#include <tarvo/sched_fork.h>
#include <tarvo/types.h>

namespace tarvo {

struct clone3_args {
	u64 flags;
	u64 pidfd;
	u64 child_tid;
	u64 parent_tid;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
};
static_assert(sizeof(clone3_args) == 88);

constexpr unsigned long CLONE3_SIZE_VER0 = 64;
constexpr unsigned long CLONE3_SIZE_VER2 = 88;
constexpr unsigned long CLONE3_SIZE_MAX = 4096;
constexpr unsigned long CLONE3_MAX_PIDS = 32;
constexpr u64 USER_ADDRESS_TOP = 0x7ffffffff000ULL;

// The size rule before anything is read: -E2BIG or -EINVAL, else 0.
[[nodiscard]] constexpr int clone3_size_check(unsigned long size)
{
	if (size > CLONE3_SIZE_MAX)
		return -E2BIG;
	if (size < CLONE3_SIZE_VER0)
		return -EINVAL;
	return 0;
}

// The field rules; fills the request. 0 or -EINVAL.
[[nodiscard]] constexpr int clone3_args_check(const clone3_args* a, unsigned long size, clone_request* r)
{
	if (a->set_tid_size > CLONE3_MAX_PIDS)
		return -EINVAL;
	if (!a->set_tid != !a->set_tid_size)
		return -EINVAL;
	if (a->exit_signal > 64)
		return -EINVAL;
	if ((a->flags & CL_INTO_CGROUP) && (a->cgroup > 0x7fffffff || size < CLONE3_SIZE_VER2))
		return -EINVAL;
	if (a->flags & ~(0xffffffffULL | CL_CLEAR_SIGHAND | CL_INTO_CGROUP))
		return -EINVAL;
	if (a->flags & (CL_DETACHED | 0x7f))
		return -EINVAL;
	if ((a->flags & CL_SHARE_SIGHAND) && (a->flags & CL_CLEAR_SIGHAND))
		return -EINVAL;
	if ((a->flags & (CL_THREAD | CL_PARENT)) && a->exit_signal)
		return -EINVAL;
	if (!a->stack && a->stack_size)
		return -EINVAL;
	if (a->stack && (!a->stack_size || a->stack + a->stack_size < a->stack ||
			 a->stack + a->stack_size > USER_ADDRESS_TOP))
		return -EINVAL;
	r->flags = a->flags;
	r->pidfd_addr = a->pidfd;
	r->child_tid_addr = a->child_tid;
	r->parent_tid_addr = a->parent_tid;
	r->exit_notify_signal = static_cast<int>(a->exit_signal);
	r->stack = a->stack ? a->stack + a->stack_size : 0;
	r->stack_len = a->stack_size;
	r->tls = a->tls;
	r->cgroup = static_cast<int>(a->cgroup);
	return 0;
}

// Copies the record from user space: fields past `size` read as zero,
// bytes past the known record must be zero.
[[nodiscard]] int clone3_args_copy_in(clone3_args* a, const void* uargs, unsigned long size);

} // namespace tarvo
