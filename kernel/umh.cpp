// User-mode helpers: the request, its queueing on the system unbound
// workqueue, the waits and the switch that holds helpers back around
// suspend and shutdown. Programs cannot be executed yet (there are no
// user-mode threads or exec from the kernel): a started request fails with
// -ENOSYS, reported through the same completion paths a real start uses.
//
// Who frees a request is decided by exchanging its completion pointer: the
// waiter when it still finds it set after the wake-up, else the helper side.
#include <tarvo/completion.h>
#include <tarvo/errno.h>
#include <tarvo/freezer.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/umh.h>
#include <tarvo/wait.h>

namespace tarvo {

// Changed only with umhelper_sem held for writing, so a holder of the read
// side keeps helpers enabled; refused until start-up enables them.
static int usermodehelper_disabled = UMH_DISABLED;
static DECLARE_RWSEM(umhelper_sem);
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static int running_helpers;
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

static void umh_free(usermodehelper_request* info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

static void umh_complete(usermodehelper_request* info)
{
	completion* comp = __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL);
	if (comp)
		complete(comp);
	else
		umh_free(info);
}

// The work item: until user-mode threads and exec exist, nothing can be
// started and the request fails.
static void umh_start(work_item* work)
{
	auto* info = entry_of(work, usermodehelper_request, work);
	info->retval = -ENOSYS;
	umh_complete(info);
}

usermodehelper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp_mask,
						  int (*init)(usermodehelper_request* info, cred* new_cred),
						  void (*cleanup)(usermodehelper_request* info), void* data)
{
	auto* info = static_cast<usermodehelper_request*>(kzalloc(sizeof(usermodehelper_request), gfp_mask));
	if (!info)
		return nullptr;
	INIT_WORK(&info->work, umh_start);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

static void helper_lock() { __atomic_add_fetch(&running_helpers, 1, __ATOMIC_ACQ_REL); }

static void helper_unlock()
{
	if (__atomic_sub_fetch(&running_helpers, 1, __ATOMIC_ACQ_REL) == 0)
		wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(usermodehelper_request* info, int wait)
{
	if (!info->path) {
		umh_free(info);
		return -EINVAL;
	}
	helper_lock();
	int retval;
	if (READ_ONCE(usermodehelper_disabled) != UMH_ENABLED) {
		retval = -EBUSY;
		umh_free(info);
		goto out;
	}
	if (!info->path[0]) {
		retval = 0;
		umh_free(info);
		goto out;
	}
	{
		completion done;
		init_completion(&done);
		info->complete = (wait == UMH_WAIT_NONE) ? nullptr : &done;
		info->wait = wait;
		queue_work(system_unbound_wq, &info->work);
		if (wait == UMH_WAIT_NONE) {
			retval = 0;
			goto out;
		}
		bool done_waiting = false;
		if (wait & UMH_WAIT_KILLABLE) {
			retval = wait_for_completion_killable(&done);
			done_waiting = !retval;
			// Killed while the helper side still held the pointer: it frees.
			if (retval && __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL))
				goto out;
		}
		// Otherwise (or when the helper is already completing) wait for it.
		if (!done_waiting)
			wait_for_completion(&done);
		retval = info->retval;
		umh_free(info);
	}
out:
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait)
{
	gfp_t gfp = wait == UMH_WAIT_NONE ? GFP_ATOMIC : GFP_KERNEL;
	usermodehelper_request* info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

void usermodehelper_disable_set(int state)
{
	down_write(&umhelper_sem);
	WRITE_ONCE(usermodehelper_disabled, state);
	wake_up_all(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int usermodehelper_disable_wait(int state)
{
	if (!state)
		return -EINVAL;
	usermodehelper_disable_set(state);
	long left = wait_event_timeout(running_helpers_waitq,
				       [] { return __atomic_load_n(&running_helpers, __ATOMIC_ACQUIRE) == 0; }, 500);
	if (left)
		return 0;
	usermodehelper_disable_set(UMH_ENABLED);
	return -EAGAIN;
}

// --- Holding helpers enabled ---------------------------------------------------------------

int usermodehelper_read_trylock()
{
	wait_entry wait;
	init_wait_entry(&wait, 0);
	int ret = 0;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		int state = READ_ONCE(usermodehelper_disabled);
		if (state == UMH_ENABLED)
			break; // the read hold stays with the caller
		up_read(&umhelper_sem);
		if (state == UMH_DISABLED) {
			ret = -EAGAIN;
			break;
		}
		// Being frozen: wait for the thaw, and freeze with the rest.
		schedule();
		(void)try_to_freeze();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	if (timeout < 0)
		return -EINVAL;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(usermodehelper_disabled) == UMH_ENABLED)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break; // still disabled: no hold
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

} // namespace tarvo
