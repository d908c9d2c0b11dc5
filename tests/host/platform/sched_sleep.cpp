// Sleeping and waking for host tests: each thread is a task that really
// blocks on its own condition variable, and is woken by another thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <tarvo/ratelimit.h>
#include <tarvo/rtmutex.h>
#include <tarvo/sched_sleep.h>

#include "../../../kernel/locking/lock_task.h"

#include "tarvo_host_sched.h"

namespace tarvo {

// The task's state is written by the task (set_current_state) and by wakers
// under `lock`; the sleeper tests it under `lock`, so a wake-up between its
// state change and its wait is not lost. Aligned as the kernel's task
// record is (its FPU register area needs 64 bytes).
struct alignas(64) task_struct {
	std::mutex lock;
	std::condition_variable woken;
	std::atomic<unsigned int> state{TASK_RUNNING};
	std::atomic<bool> signal{false};
	std::atomic<bool> sigkill{false};
	// Priority inheritance: the boost data under wake_lock, and the
	// priorities (a policy priority, and the one boosting gives).
	spinlock_t wake_lock = __SPIN_LOCK_UNLOCKED(wake_lock);
	task_pi_state pi = TASK_PI_STATE_INIT;
	std::atomic<int> policy_prio{120};
	std::atomic<int> effective_prio{120};
	int pid = 0;
};

} // namespace tarvo

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::chrono::milliseconds tick{1000 / tarvo::HZ};

thread_local tarvo::task_struct self;
std::atomic<unsigned int> sleep_cap_ms{0};
std::atomic<long> io_sleep_count{0};
std::atomic<long> sleep_count{0};
std::atomic<long> io_timeout_seen{0};
std::atomic<long> timed_out{0};

bool running(const tarvo::task_struct& t) { return t.state.load() == tarvo::TASK_RUNNING; }

long sleep_for(long timeout)
{
	if (timeout < 0) {
		std::fprintf(stderr, "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		tarvo::__set_current_state(tarvo::TASK_RUNNING);
		return 0;
	}
	std::unique_lock<std::mutex> guard(self.lock);
	// As the scheduler does: a task whose state lets a pending signal in
	// stays running.
	if (tarvo::signal_pending_state(self.state.load(), &self)) {
		self.state.store(tarvo::TASK_RUNNING);
		return timeout;
	}
	unsigned int cap = sleep_cap_ms.load();
	if (timeout == tarvo::MAX_SCHEDULE_TIMEOUT && cap == 0) {
		self.woken.wait(guard, [] { return running(self); });
		return timeout;
	}
	clock_type::time_point now = clock_type::now();
	clock_type::time_point deadline = now + tick * (timeout == tarvo::MAX_SCHEDULE_TIMEOUT ? 0 : timeout);
	clock_type::time_point until = deadline;
	if (cap != 0 && (timeout == tarvo::MAX_SCHEDULE_TIMEOUT || now + std::chrono::milliseconds(cap) < deadline))
		until = now + std::chrono::milliseconds(cap);
	if (!self.woken.wait_until(guard, until, [] { return running(self); })) {
		// The timer's wake-up.
		timed_out.fetch_add(1);
		self.state.store(tarvo::TASK_RUNNING);
		return 0;
	}
	if (timeout == tarvo::MAX_SCHEDULE_TIMEOUT)
		return timeout;
	auto left = deadline - clock_type::now();
	return left <= left.zero() ? 0 : static_cast<long>((left + tick - std::chrono::nanoseconds(1)) / tick);
}

} // namespace

namespace tarvo_host {

void set_signal_pending(bool pending, bool fatal)
{
	self.signal.store(pending);
	self.sigkill.store(pending && fatal);
}

void cap_timed_sleeps(unsigned int ms) { sleep_cap_ms.store(ms); }
long io_sleeps() { return io_sleep_count.load(); }
long sleeps() { return sleep_count.load(); }
long last_io_timeout() { return io_timeout_seen.load(); }
long sleeps_timed_out() { return timed_out.load(); }
unsigned int current_state() { return self.state.load(); }

tarvo::task_struct* model_task_create(int prio, int pid)
{
	auto* task = new tarvo::task_struct;
	task->policy_prio.store(prio);
	task->effective_prio.store(prio);
	task->pid = pid;
	return task;
}
void model_task_destroy(tarvo::task_struct* task) { delete task; }
void set_policy_prio(tarvo::task_struct* task, int prio)
{
	task->policy_prio.store(prio);
	task->effective_prio.store(prio);
}
int task_prio(const tarvo::task_struct* task) { return task->effective_prio.load(); }

} // namespace tarvo_host

namespace tarvo {

task_struct* get_current() { return &self; }

void set_current_state(unsigned int state) { (void)self.state.exchange(state); }

void __set_current_state(unsigned int state) { self.state.store(state, std::memory_order_relaxed); }

int task_wake_up(task_struct* task, unsigned int state_mask, int)
{
	std::lock_guard<std::mutex> guard(task->lock);
	if (!(task->state.load() & state_mask))
		return 0;
	task->state.store(TASK_RUNNING);
	task->woken.notify_all();
	return 1;
}

long schedule_timeout(long timeout)
{
	sleep_count.fetch_add(1);
	return sleep_for(timeout);
}

void schedule() { (void)schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

void io_schedule() { (void)io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long io_schedule_timeout(long timeout)
{
	io_sleep_count.fetch_add(1);
	io_timeout_seen.store(timeout);
	return sleep_for(timeout);
}

bool task_signal_pending(const task_struct* task) { return task->signal.load(); }
bool task_sigkill_pending(const task_struct* task) { return task->sigkill.load(); }

// Priority inheritance over the stand-in: boosting only changes the
// priority number, as there is no run queue to move the task in.
task_pi_state* task_pi(task_struct* task) { return &task->pi; }
spinlock_t* task_wake_lock(task_struct* task) { return &task->wake_lock; }
int task_effective_prio(const task_struct* task) { return task->effective_prio.load(); }
u64 task_pi_deadline(const task_struct*) { return 0; }
void task_ref_get(task_struct*) {}
void task_ref_put(task_struct*) {}
const char* task_pi_name(const task_struct*) { return "host"; }
int task_pi_pid(const task_struct* task) { return task->pid; }

void boost_set_prio(task_struct* p, task_struct* donor)
{
	int prio = p->policy_prio.load();
	if (donor && donor->effective_prio.load() < prio)
		prio = donor->effective_prio.load();
	p->pi.boost_donor = donor;
	p->effective_prio.store(prio);
}

} // namespace tarvo
