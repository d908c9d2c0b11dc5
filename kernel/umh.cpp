// User-mode helpers: the request, its queueing on the system unbound
// workqueue, the new user-mode task that executes the program with the
// capabilities the two limits leave, the waits, and the switch that holds
// helpers back around suspend and shutdown.
//
// Who frees a request is decided by exchanging its completion pointer: the
// waiter when it still finds it set after the wake-up, else the helper side.
#include <tarvo/binfmts.h>
#include <tarvo/capability.h>
#include <tarvo/completion.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/fdtable.h>
#include <tarvo/freezer.h>
#include <tarvo/fs_struct.h>
#include <tarvo/init.h>
#include <tarvo/initramfs.h>
#include <tarvo/kthread.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/sysctl.h>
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

// What every helper may keep of the bounding and inheritable capability
// sets; writes through sysctl only ever remove bits.
static DEFINE_SPINLOCK(umh_sysctl_lock);
static u64 usermodehelper_bset = CAP_FULL_SET;	      // under umh_sysctl_lock
static u64 usermodehelper_inheritable = CAP_FULL_SET; // under umh_sysctl_lock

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

// The helper's credentials: the worker's, within the two limits, then the
// request's own adjustments. 0 with them committed, or an error.
static int umh_commit_creds(usermodehelper_request* info)
{
	cred* new_cred = prepare_kernel_cred(get_current());
	if (!new_cred)
		return -ENOMEM;
	spin_lock(&umh_sysctl_lock);
	new_cred->cap_bset &= usermodehelper_bset;
	new_cred->cap_inheritable &= usermodehelper_inheritable;
	spin_unlock(&umh_sysctl_lock);
	// What executing as root grants: the bounding and inheritable sets.
	// Exec does not recompute capabilities yet, so the helper starts with
	// that cut already made.
	const u64 allowed = new_cred->cap_bset | new_cred->cap_inheritable;
	new_cred->cap_permitted &= allowed;
	new_cred->cap_effective &= allowed;
	new_cred->cap_ambient &= new_cred->cap_permitted & new_cred->cap_inheritable;
	if (info->init) {
		if (int err = info->init(info, new_cred)) {
			abort_creds(new_cred);
			return err;
		}
	}
	return commit_creds(new_cred);
}

// The new task's body: a clean signal and file context, the credentials,
// then the program. Success leaves for user mode; a failure ends the task
// quietly (exit status 0) after reporting the error in the request.
static int umh_exec_body(void* arg)
{
	auto* info = static_cast<usermodehelper_request*>(arg);
	task_struct* self = get_current();
	spin_lock_irq(&self->sig.sighand->lock);
	signal_reset_handlers(self, true);
	spin_unlock_irq(&self->sig.sighand->lock);
	current_fs()->fs_umask = 0022;
	set_user_nice(self, 0);
	// Kernel threads have no descriptor table to pass on: the program
	// starts with an empty one.
	if (!self->files) {
		task_files* files = files_alloc();
		if (!IS_ERR_OR_NULL(files))
			self->files = files;
	}
	int retval = umh_commit_creds(info);
	if (!retval) {
		wait_for_initramfs();
		retval = kernel_exec_program(info->path, info->argv, info->envp);
	}
	info->retval = retval;
	// Waiting for the exit: the worker completes once it has reaped us.
	if (!(info->wait & UMH_WAIT_EXIT))
		umh_complete(info); // info may be gone from here on
	if (retval)
		return 0;
	exec_enter_user_mode();
}

// Waiting for the exit: the helper is the worker's own child, reaped here
// with child exits reported for the while.
static void umh_run_and_reap(usermodehelper_request* info)
{
	kernel_sigaction(SIGCHLD, SIG_DFL);
	int pid = user_thread_create(umh_exec_body, info, SIGCHLD);
	if (pid < 0) {
		info->retval = pid;
	} else {
		// An exec failure leaves its error in retval and exits with 0,
		// which keeps it; a non-zero wait status replaces it.
		int status = 0;
		(void)child_wait_by_number(pid, &status);
		if (status)
			info->retval = status;
	}
	kernel_sigaction(SIGCHLD, SIG_IGN);
	umh_complete(info);
}

// The work item, on a worker of the system unbound workqueue. A helper
// nobody waits for becomes a child of the kernel-thread creator (which
// never waits, so nothing lingers); the helper completes the request.
static void umh_start(work_item* work)
{
	auto* info = entry_of(work, usermodehelper_request, work);
	if (info->wait & UMH_WAIT_EXIT) {
		umh_run_and_reap(info);
		return;
	}
	int pid = user_thread_create(umh_exec_body, info, CL_PARENT | SIGCHLD);
	if (pid < 0) {
		info->retval = pid;
		umh_complete(info);
	}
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
		// The waiter may be frozen meanwhile when the caller allows it.
		const unsigned int freezable = (wait & UMH_WAIT_FREEZABLE) ? TASK_FREEZABLE : 0;
		bool done_waiting = false;
		if (wait & UMH_WAIT_KILLABLE) {
			retval = wait_for_completion_state(&done, TASK_KILLABLE | freezable);
			done_waiting = !retval;
			// Killed while the helper side still held the pointer: it frees.
			if (retval && __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_ACQ_REL))
				goto out;
		}
		// Otherwise (or when the helper is already completing) wait for it.
		if (!done_waiting)
			(void)wait_for_completion_state(&done, TASK_UNINTERRUPTIBLE | freezable);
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

// --- The capability limits under /proc/sys/kernel/usermodehelper -------------------------

// The set shown as two words, low 32 bits first; a write can only remove.
static int umh_caps_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	u64* limit = static_cast<u64*>(e->data);
	spin_lock(&umh_sysctl_lock);
	const u64 now = *limit;
	spin_unlock(&umh_sysctl_lock);
	unsigned long words[2] = {static_cast<u32>(now), static_cast<u32>(now >> 32)};
	sysctl_table_entry vector = *e;
	vector.data = words;
	vector.size = sizeof(words);
	vector.min_bound = vector.max_bound = nullptr;
	int err = proc_doulongvec_minmax(&vector, write, buffer, length, pos);
	if (err || !write)
		return err;
	const u64 asked = static_cast<u64>(static_cast<u32>(words[0])) | (static_cast<u64>(words[1]) << 32);
	spin_lock(&umh_sysctl_lock);
	*limit &= asked;
	spin_unlock(&umh_sysctl_lock);
	return 0;
}

namespace {

const sysctl_table_entry usermodehelper_table[] = {
	{"bset", &usermodehelper_bset, 2 * sizeof(unsigned long), 0600, umh_caps_handler, nullptr, nullptr, nullptr},
	{"inheritable", &usermodehelper_inheritable, 2 * sizeof(unsigned long), 0600, umh_caps_handler, nullptr,
	 nullptr, nullptr},
};

int __init usermodehelper_sysctl_init()
{
	register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
	return 0;
}
subsys_initcall(usermodehelper_sysctl_init);

} // namespace

} // namespace tarvo
