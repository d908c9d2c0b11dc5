// User-mode helpers in the image without an initial RAM disk: the
// refusals, the empty path, a missing program's error through every wait
// mode's completion path, the helper side freeing a request nobody waits
// for, and the switch.
#include <tarvo/errno.h>
#include <tarvo/timer.h>
#include <tarvo/umh.h>

#include "ktest.h"

namespace tarvo {
namespace {

int cleanups;
void count_cleanup(usermodehelper_request*) { cleanups++; }

char* argv[] = {const_cast<char*>("/sbin/helper"), nullptr};
char* envp[] = {nullptr};

int run(const char* path, int wait)
{
	usermodehelper_request* info =
		call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, nullptr, count_cleanup, nullptr);
	return info ? call_usermodehelper_exec(info, wait) : -ENOMEM;
}

} // namespace

KTEST(wq_umh)
{
	struct row {
		const char* path;
		int wait;
		int result;
	};
	// No program exists: a started request reports the exec error.
	static const row rows[] = {
		{ nullptr, UMH_WAIT_EXIT, -EINVAL },
		{ "", UMH_WAIT_EXIT, 0 },
		{ "/sbin/helper", UMH_WAIT_EXIT, -ENOENT },
		{ "/sbin/helper", UMH_WAIT_STARTED, -ENOENT },
		{ "/sbin/helper", UMH_WAIT_EXIT | UMH_WAIT_KILLABLE, -ENOENT },
		{ "/sbin/helper", UMH_WAIT_NONE, 0 },
	};
	cleanups = 0;
	for (const row& r : rows)
		KEXPECT(run(r.path, r.wait) == r.result);
	// The unwaited request is freed by the helper's own thread once its exec
	// has failed, after the work item that started it: wait for it (a
	// second at most).
	flush_workqueue(system_unbound_wq);
	for (int i = 0; i < 100 && __atomic_load_n(&cleanups, __ATOMIC_ACQUIRE) != 6; i++)
		msleep(10);
	KEXPECT(cleanups == 6);

	// Disabled: refused; the wait for running helpers ends at once.
	KEXPECT(usermodehelper_disable_wait(UMH_DISABLED) == 0);
	KEXPECT(call_usermodehelper("/sbin/helper", nullptr, nullptr, UMH_WAIT_EXIT) == -EBUSY);
	KEXPECT(usermodehelper_disable_wait(UMH_ENABLED) == -EINVAL);
	KEXPECT(usermodehelper_read_trylock() == -EAGAIN);
	KEXPECT(usermodehelper_read_lock_wait(-1) == -EINVAL);
	unsigned long before = jiffies;
	KEXPECT(usermodehelper_read_lock_wait(5) == 0);
	KEXPECT(static_cast<long>(jiffies - before) >= 5);
	usermodehelper_enable();

	// Enabled: the read side holds them so; the switch waits for it.
	KEXPECT(usermodehelper_read_trylock() == 0);
	usermodehelper_read_unlock();
	KEXPECT(usermodehelper_read_lock_wait(100) == 100);
	usermodehelper_read_unlock();
	KEXPECT(call_usermodehelper("", nullptr, nullptr, UMH_WAIT_EXIT) == 0);
}

} // namespace tarvo
