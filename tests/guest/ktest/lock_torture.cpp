// Lock torture: kernel threads hammer one lock of each type and check what
// the lock promises. Sleeping-lock holders yield inside the critical
// section, so that on one CPU the others really queue behind them; the
// wound/wait run takes several locks in random orders and backs off the
// usual way: drop everything, wait for the contended lock, start again.
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu-rwsem.h>
#include <tarvo/rtmutex.h>
#include <tarvo/rwlock.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/semaphore.h>
#include <tarvo/spinlock.h>
#include <tarvo/ww_mutex.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr int TORTURE_THREADS = 4;
constexpr int TORTURE_ROUNDS = 2000;

struct torture_run;

struct torture_ops {
	const char* name;
	// One round by thread `id`; false when an invariant broke.
	bool (*round)(torture_run* run, int id, int round);
};

struct torture_run {
	const torture_ops* ops;
	completion done;
	int started;
	int finished;
	int failures;
	long inside;	// holders now (writers count TORTURE_THREADS + 1)
	long counter;	// changed only under the lock
	long a, b;	// written together by writers
	unsigned long backoffs;
};

int torture_thread(void* arg)
{
	auto* run = static_cast<torture_run*>(arg);
	int id = __atomic_fetch_add(&run->started, 1, __ATOMIC_RELAXED);
	for (int r = 0; r < TORTURE_ROUNDS; r++) {
		if (!run->ops->round(run, id, r))
			__atomic_fetch_add(&run->failures, 1, __ATOMIC_RELAXED);
		if (r % 16 == 0)
			yield();

	}
	if (__atomic_add_fetch(&run->finished, 1, __ATOMIC_RELAXED) == TORTURE_THREADS)
		complete(&run->done);
	return 0;
}

void run_torture(const torture_ops* ops, long expected_counter)
{
	torture_run run{};
	run.ops = ops;
	init_completion(&run.done);
	for (int t = 0; t < TORTURE_THREADS; t++) {
		clone_request request{};
		request.flags = CL_SHARE_VM | CL_UNTRACED;
		request.is_kernel_thread = 1;
		request.name = "lock_torture";
		request.entry = torture_thread;
		request.entry_arg = &run;
		task_struct* p = task_create(nullptr, 0, -1, &request);
		KEXPECT(!IS_ERR(p));
		if (IS_ERR(p))
			return;
		start_new_task(p);
	}
	wait_for_completion(&run.done);
	pr_info("lock torture: %s: %d threads x %d rounds, counter %ld, back-offs %lu, failures %d\n", ops->name,
		TORTURE_THREADS, TORTURE_ROUNDS, run.counter, run.backoffs, run.failures);
	KEXPECT(run.failures == 0);
	KEXPECT(run.counter == expected_counter);
}

// An exclusive section: nobody else inside, the counter moves by one.
bool exclusive_section(torture_run* run, bool may_sleep)
{
	bool ok = ++run->inside == 1;
	long v = run->counter;
	if (may_sleep)
		yield();
	run->counter = v + 1;
	ok = ok && --run->inside == 0;
	return ok;
}

constexpr long ALL_ROUNDS = long{ TORTURE_THREADS } * TORTURE_ROUNDS;
constexpr long WRITER = TORTURE_THREADS + 1;

// Readers see whole writes and no writer; writers are alone.
bool read_section(torture_run* run, bool may_sleep)
{
	bool ok = __atomic_add_fetch(&run->inside, 1, __ATOMIC_RELAXED) < WRITER;
	if (may_sleep)
		yield();
	ok = ok && run->a == run->b;
	__atomic_sub_fetch(&run->inside, 1, __ATOMIC_RELAXED);
	return ok;
}

bool write_section(torture_run* run, bool may_sleep)
{
	bool ok = __atomic_add_fetch(&run->inside, WRITER, __ATOMIC_RELAXED) == WRITER;
	run->a++;
	if (may_sleep)
		yield();
	run->b++;
	run->counter++;
	ok = ok && __atomic_sub_fetch(&run->inside, WRITER, __ATOMIC_RELAXED) == 0;
	return ok;
}

bool is_writer_round(int id, int round) { return (id + round) % 4 == 0; }

// Writers per thread: rounds r with (id + r) % 4 == 0.
long writer_rounds()
{
	long n = 0;
	for (int id = 0; id < TORTURE_THREADS; id++)
		for (int r = 0; r < TORTURE_ROUNDS; r++)
			n += is_writer_round(id, r);
	return n;
}

DEFINE_SPINLOCK(torture_spin);
DEFINE_RWLOCK(torture_rw);
DEFINE_MUTEX(torture_mutex);
DEFINE_SEMAPHORE(torture_sem, 1);
DECLARE_RWSEM(torture_rwsem);
DEFINE_RT_MUTEX(torture_rt_mutex);
percpu_rwsem torture_percpu_rwsem;

const torture_ops spin_ops = { "spinlock", [](torture_run* run, int id, int r) {
	bool ok;
	if (r % 2) {
		unsigned long flags;
		spin_lock_irqsave(&torture_spin, flags);
		ok = exclusive_section(run, false);
		spin_unlock_irqrestore(&torture_spin, flags);
	} else {
		spin_lock_bh(&torture_spin);
		ok = exclusive_section(run, false);
		spin_unlock_bh(&torture_spin);
	}
	return ok;
} };

const torture_ops rwlock_ops = { "rwlock", [](torture_run* run, int id, int r) {
	bool ok;
	if (is_writer_round(id, r)) {
		write_lock_irq(&torture_rw);
		ok = write_section(run, false);
		write_unlock_irq(&torture_rw);
	} else {
		read_lock(&torture_rw);
		ok = read_section(run, false);
		read_unlock(&torture_rw);
	}
	return ok;
} };

const torture_ops mutex_ops = { "mutex", [](torture_run* run, int id, int r) {
	mutex_lock(&torture_mutex);
	bool ok = exclusive_section(run, r % 3 == 0) && mutex_is_owner(&torture_mutex);
	mutex_unlock(&torture_mutex);
	return ok;
} };

// Per-CPU rwsem: readers mostly on the fast path, some through the trylock;
// every writer closes the gate first.
const torture_ops percpu_rwsem_ops = { "percpu_rwsem", [](torture_run* run, int id, int r) {
	percpu_rwsem* sem = &torture_percpu_rwsem;
	bool ok;
	if (is_writer_round(id, r)) {
		percpu_down_write(sem);
		ok = percpu_is_write_locked(sem) && !percpu_is_read_locked(sem);
		ok = write_section(run, r % 3 == 0) && ok;
		percpu_up_write(sem);
	} else {
		if (r % 5 != 0 || !percpu_down_read_trylock(sem))
			percpu_down_read(sem);
		ok = read_section(run, r % 3 == 0);
		percpu_up_read(sem);
	}
	return ok;
} };

// Priority-inheritance mutex: plain, trying and interruptible lockers. All
// the threads are fair, so no owner is ever boosted.
const torture_ops rt_mutex_ops = { "rt_mutex", [](torture_run* run, int id, int r) {
	if (r % 5 == 0) {
		if (!rt_mutex_trylock(&torture_rt_mutex))
			rt_mutex_lock(&torture_rt_mutex);
	} else if (r % 7 == 0) {
		if (rt_mutex_lock_interruptible(&torture_rt_mutex) != 0)
			return false; // nobody signals these threads
	} else {
		rt_mutex_lock(&torture_rt_mutex);
	}
	task_struct* self = get_current();
	bool ok = exclusive_section(run, r % 3 == 0) && rt_mutex_owner(&torture_rt_mutex) == self &&
		  self->effective_prio == self->policy_prio;
	rt_mutex_unlock(&torture_rt_mutex);
	return ok;
} };

const torture_ops sem_ops = { "semaphore", [](torture_run* run, int id, int r) {
	// Every fifth round tries first; a busy semaphore is then waited for.
	if (r % 5 != 0 || down_trylock(&torture_sem))
		down(&torture_sem);
	bool ok = exclusive_section(run, r % 3 == 0);
	up(&torture_sem);
	return ok;
} };

const torture_ops rwsem_ops = { "rwsem", [](torture_run* run, int id, int r) {
	bool ok;
	if (is_writer_round(id, r)) {
		down_write(&torture_rwsem);
		ok = write_section(run, r % 3 == 0);
		if (r % 7 == 0) {
			downgrade_write(&torture_rwsem);
			ok = ok && read_section(run, true);
			up_read(&torture_rwsem);
		} else {
			up_write(&torture_rwsem);
		}
	} else {
		down_read(&torture_rwsem);
		ok = read_section(run, r % 3 == 0);
		up_read(&torture_rwsem);
	}
	return ok;
} };

// Wound/wait: each round takes three of the locks in an order of its own,
// backing off on -EDEADLK, and moves every taken lock's counter.
constexpr int WW_LOCKS = 5;
ww_mutex ww_locks[WW_LOCKS];
long ww_counts[WW_LOCKS];
bool ww_wait_die;

bool ww_round(torture_run* run, int id, int r)
{
	unsigned int seed = static_cast<unsigned int>(id * 7919 + r * 104729);
	int order[3];
	for (int i = 0; i < 3; i++) {
		seed = seed * 1103515245 + 12345;
		order[i] = static_cast<int>((seed >> 16) % WW_LOCKS);
	}
	ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, ww_wait_die);
	bool held[WW_LOCKS] = {};
	bool ok = true;
	for (int i = 0; i < 3;) {
		int k = order[i];
		int ret = ww_mutex_lock(&ww_locks[k], &ctx);
		if (ret == -EALREADY) {
			i++;
			continue;
		}
		if (ret == -EDEADLK) {
			// Back off: release everything, wait for the contended
			// lock (holding nothing, the context cannot be refused),
			// then start again with it held.
			for (int j = 0; j < WW_LOCKS; j++)
				if (held[j]) {
					ww_mutex_unlock(&ww_locks[j]);
					held[j] = false;
				}
			ok = ok && ctx.acquired == 0;
			run->backoffs++;
			ok = ok && ww_mutex_lock(&ww_locks[k], &ctx) == 0;
			held[k] = true;
			i = 0;
			continue;
		}
		ok = ok && ret == 0;
		held[k] = true;
		if ((r + i) % 3 == 0)
			yield();
		i++;
	}
	for (int j = 0; j < WW_LOCKS; j++)
		if (held[j]) {
			ww_counts[j]++;
			ww_mutex_unlock(&ww_locks[j]);
		}
	ww_acquire_fini(&ctx);
	run->counter++;
	return ok;
}

const torture_ops ww_ops = { "ww_mutex", ww_round };

void ww_torture(bool wait_die)
{
	ww_wait_die = wait_die;
	for (auto& l : ww_locks)
		ww_mutex_init(&l);
	pr_info("lock torture: ww_mutex %s\n", wait_die ? "wait-die" : "wound-wait");
	run_torture(&ww_ops, ALL_ROUNDS);
	for (auto& l : ww_locks)
		KEXPECT(!ww_mutex_is_locked(&l));
}

} // namespace

KTEST(lock_torture_spinlock) { run_torture(&spin_ops, ALL_ROUNDS); }
KTEST(lock_torture_rwlock) { run_torture(&rwlock_ops, writer_rounds()); }
KTEST(lock_torture_mutex)
{
	run_torture(&mutex_ops, ALL_ROUNDS);
	KEXPECT(!mutex_is_locked(&torture_mutex));
}
KTEST(lock_torture_rt_mutex)
{
	run_torture(&rt_mutex_ops, ALL_ROUNDS);
	KEXPECT(!rt_mutex_is_locked(&torture_rt_mutex));
	KEXPECT(torture_rt_mutex.owner == 0);
}
KTEST(lock_torture_percpu_rwsem)
{
	KEXPECT(percpu_init_rwsem(&torture_percpu_rwsem) == 0);
	run_torture(&percpu_rwsem_ops, writer_rounds());
	KEXPECT(!percpu_is_read_locked(&torture_percpu_rwsem));
	KEXPECT(!percpu_is_write_locked(&torture_percpu_rwsem));
	percpu_free_rwsem(&torture_percpu_rwsem);
}
KTEST(lock_torture_semaphore)
{
	run_torture(&sem_ops, ALL_ROUNDS);
	KEXPECT(down_trylock(&torture_sem) == 0);
	up(&torture_sem);
}
KTEST(lock_torture_rwsem)
{
	run_torture(&rwsem_ops, writer_rounds());
	KEXPECT(!rwsem_is_locked(&torture_rwsem));
}
KTEST(lock_torture_ww_wait_die) { ww_torture(true); }
KTEST(lock_torture_ww_wound_wait) { ww_torture(false); }

} // namespace tarvo
