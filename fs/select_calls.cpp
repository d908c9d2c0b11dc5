// select, pselect6, poll and ppoll: argument copies, signal masks and the
// remaining time written back.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/ktime.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/syscalls.h>
#include <tarvo/time64.h>
#include <tarvo/timekeeping.h>

#include "select_internal.h"

namespace tarvo {

// --- Finishing and the system calls ---

namespace {

constexpr unsigned long STICKY_TIMEOUTS = 0x4000000;

enum class time_format { timeval, timespec };

int poll_select_done(const poll_deadline& end, void* user_time, time_format format, int ret, bool mask_set)
{
	if (mask_set && ret != -ERESTARTNOHAND)
		restore_saved_sigmask();
	if (!user_time)
		return ret;
	if (task_personality() & STICKY_TIMEOUTS)
		return ret == -ERESTARTNOHAND ? -EINTR : ret;
	if (!end.limited || end.zero)
		return ret;
	s64 left = end.at - ktime_get();
	if (left < 0)
		left = 0;
	timespec64 ts = ns_to_timespec64(left);
	s64 out[2] = {ts.tv_sec, format == time_format::timeval ? ts.tv_nsec / 1000 : ts.tv_nsec};
	if (copy_to_user(user_time, out, sizeof(out)))
		return ret == -ERESTARTNOHAND ? -EINTR : ret;
	return ret;
}

// Installs a user signal mask for the call: 0, -EINVAL, -EFAULT.
int set_call_sigmask(const void* umask, unsigned long size, bool* installed)
{
	*installed = false;
	if (!umask)
		return 0;
	if (size != 8)
		return -EINVAL;
	u64 mask;
	if (copy_from_user(&mask, umask, sizeof(mask)))
		return -EFAULT;
	set_current_blocked_saving(mask);
	*installed = true;
	return 0;
}

int read_user_timespec(const void* uts, poll_deadline* end)
{
	s64 ts[2];
	if (copy_from_user(ts, uts, sizeof(ts)))
		return -EFAULT;
	return poll_deadline_set(end, ts[0], ts[1]);
}

} // namespace

long sys_select(pt_regs* regs)
{
	int n = static_cast<int>(regs->di);
	auto* inp = reinterpret_cast<unsigned long*>(regs->si);
	auto* outp = reinterpret_cast<unsigned long*>(regs->dx);
	auto* exp = reinterpret_cast<unsigned long*>(regs->r10);
	auto* utv = reinterpret_cast<void*>(regs->r8);
	poll_deadline end{};
	if (utv) {
		s64 tv[2];
		if (copy_from_user(tv, utv, sizeof(tv)))
			return -EFAULT;
		if (tv[0] < 0 || tv[1] < 0)
			return -EINVAL;
		int err = poll_deadline_set(&end, tv[0] + tv[1] / 1000000, (tv[1] % 1000000) * 1000);
		if (err)
			return err;
	}
	int ret = select_core(n, inp, outp, exp, end);
	return poll_select_done(end, utv, time_format::timeval, ret, false);
}

long sys_pselect6(pt_regs* regs)
{
	int n = static_cast<int>(regs->di);
	auto* inp = reinterpret_cast<unsigned long*>(regs->si);
	auto* outp = reinterpret_cast<unsigned long*>(regs->dx);
	auto* exp = reinterpret_cast<unsigned long*>(regs->r10);
	auto* uts = reinterpret_cast<void*>(regs->r8);
	auto* pack = reinterpret_cast<void*>(regs->r9);
	u64 sig[2] = {0, 0};
	if (pack && copy_from_user(sig, pack, sizeof(sig)))
		return -EFAULT;
	poll_deadline end{};
	if (uts) {
		int err = read_user_timespec(uts, &end);
		if (err)
			return err;
	}
	bool installed;
	int err = set_call_sigmask(reinterpret_cast<void*>(sig[0]), sig[1], &installed);
	if (err)
		return err;
	int ret = select_core(n, inp, outp, exp, end);
	return poll_select_done(end, uts, time_format::timespec, ret, installed);
}

long sys_poll(pt_regs* regs)
{
	auto* ufds = reinterpret_cast<void*>(regs->di);
	auto nfds = static_cast<unsigned int>(regs->si);
	long ms = static_cast<int>(regs->dx);
	poll_deadline end{};
	if (ms >= 0) {
		int err = poll_deadline_set(&end, ms / 1000, (ms % 1000) * 1000000);
		if (err)
			return err;
	}
	int ret = poll_core(ufds, nfds, end);
	// A handled signal ends the call; otherwise the call is made again with
	// its original arguments (the remaining time is not kept).
	return ret;
}

long sys_ppoll(pt_regs* regs)
{
	auto* ufds = reinterpret_cast<void*>(regs->di);
	auto nfds = static_cast<unsigned int>(regs->si);
	auto* uts = reinterpret_cast<void*>(regs->dx);
	auto* umask = reinterpret_cast<void*>(regs->r10);
	unsigned long size = regs->r8;
	poll_deadline end{};
	if (uts) {
		int err = read_user_timespec(uts, &end);
		if (err)
			return err;
	}
	bool installed;
	int err = set_call_sigmask(umask, size, &installed);
	if (err)
		return err;
	int ret = poll_core(ufds, nfds, end);
	return poll_select_done(end, uts, time_format::timespec, ret, installed);
}

} // namespace tarvo
