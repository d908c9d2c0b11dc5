// Credentials and asynchronous calls: copies installed by the task itself,
// overrides that leave the objective record alone, the capability check;
// cookies in order and waits that see every earlier call finished.
#include <tarvo/async.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>

#include "ktest.h"

using namespace tarvo;

namespace {

struct cred_probe {
	bool admin_before, admin_after, superpriv;
	bool override_kept_objective, revert_restored;
	u32 euid_seen;
	completion done;
};

int cred_worker(void* arg)
{
	auto* pr = static_cast<cred_probe*>(arg);
	task_struct* self = get_current();
	pr->admin_before = capable(CAP_SYS_ADMIN);
	pr->superpriv = self->flags & TF_SUPERPRIV;

	cred* lesser = prepare_creds();
	if (lesser) {
		lesser->euid = lesser->fsuid = 1000;
		lesser->cap_effective = 0;
		const cred* objective = self->real_cred;
		const cred* old = override_creds(lesser);
		pr->override_kept_objective = self->real_cred == objective && self->cred == lesser;
		pr->euid_seen = current_cred()->euid;
		revert_creds(old);
		pr->revert_restored = self->cred == objective;
		(void)commit_creds(lesser); // the task's own from now on
	}
	pr->admin_after = capable(CAP_SYS_ADMIN);
	complete(&pr->done);
	while (!kthread_should_stop())
		(void)schedule_timeout_interruptible(10);
	return 0;
}

async_cookie_t cookies[4];
int async_runs;
int async_on_worker; // calls that ran as asynchronous calls, not in the caller

void async_note(void* data, async_cookie_t cookie)
{
	cookies[reinterpret_cast<long>(data)] = cookie;
	if (current_is_async())
		__atomic_add_fetch(&async_on_worker, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&async_runs, 1, __ATOMIC_RELAXED);
}

} // namespace

KTEST(task_cred_commit_override)
{
	cred_probe pr{};
	init_completion(&pr.done);
	task_struct* t = kthread_run(cred_worker, &pr, "ktest-cred");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	wait_for_completion(&pr.done);
	KEXPECT(pr.admin_before && pr.superpriv);
	KEXPECT(pr.override_kept_objective && pr.revert_restored);
	KEXPECT(pr.euid_seen == 1000);
	KEXPECT(!pr.admin_after);
	const cred* seen = get_task_cred(t);
	KEXPECT(seen->euid == 1000 && seen->uid == 0 && seen->cap_effective == 0);
	put_cred(seen);
	KEXPECT(kthread_stop(t) == 0);
	KEXPECT(capable(CAP_SYS_ADMIN)); // the caller's own are untouched
	pr_info("cred: euid 1000 without capabilities after commit\n");
}

KTEST(task_async_cookies)
{
	async_runs = 0;
	async_on_worker = 0;
	for (long i = 0; i < 4; i++)
		(void)async_schedule(async_note, reinterpret_cast<void*>(i));
	async_synchronize_full();
	KEXPECT(async_runs == 4);
	for (int i = 1; i < 4; i++)
		KEXPECT(cookies[i] == cookies[i - 1] + 1);
	KEXPECT(!current_is_async());
	async_cookie_t next = async_schedule(async_note, reinterpret_cast<void*>(0));
	async_synchronize_cookie(next + 1);
	KEXPECT(async_runs == 5 && cookies[0] == next && next == cookies[3] + 1);
	// The "async" workqueue exists once the early initcalls ran.
	KEXPECT(async_on_worker == 5);
}
