#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>

#include <asm/dumpstack.h>
#include <tarvo/err.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "wq_host.h"

namespace {

std::atomic<long> stack_dumps;
std::atomic<long> made;
std::atomic<int> next_pid{100};

struct thread_info {
	clockid_t clock;
	int pid;
};
// The worker and timer threads outlive main(): what they use is never
// destroyed.
std::mutex& threads_lock = *new std::mutex;
std::map<tarvo::task_struct*, thread_info>& threads = *new std::map<tarvo::task_struct*, thread_info>;

// Pending timers; one fires at a time, on the timer thread.
std::mutex& timers_lock = *new std::mutex;
std::set<tarvo::timer_list*>& timers = *new std::set<tarvo::timer_list*>;
tarvo::timer_list* running_timer;
std::condition_variable& timer_done = *new std::condition_variable;

// Marks a timer pending the way timer_pending() reads it.
tarvo::hlist_node* pending_mark;

void fire_expired()
{
	std::unique_lock<std::mutex> g(timers_lock);
	for (;;) {
		tarvo::timer_list* due = nullptr;
		for (tarvo::timer_list* t : timers)
			if (tarvo::time_after_eq(tarvo::jiffies, t->expires)) {
				due = t;
				break;
			}
		if (!due)
			return;
		timers.erase(due);
		due->entry.pprev = nullptr;
		running_timer = due;
		g.unlock();
		local_irq_disable();
		due->function(due);
		local_irq_enable();
		g.lock();
		running_timer = nullptr;
		timer_done.notify_all();
	}
}

void timer_thread()
{
	for (;;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		__atomic_add_fetch(&tarvo::jiffies, 1, __ATOMIC_RELAXED);
		fire_expired();
	}
}

} // namespace

namespace wq_host {

void start()
{
	static std::once_flag once;
	std::call_once(once, [] {
		std::thread(timer_thread).detach();
		tarvo::workqueue_init_early();
		tarvo::workqueue_init();
	});
}

long dumps() { return stack_dumps.load(); }
long threads_made() { return made.load(); }

} // namespace wq_host

namespace tarvo {

void dump_stack() { stack_dumps++; }

// What the softirq code (linked for the interrupt-context tests) asks.
bool irq_threads_forced;
bool current_is_idle_task() { return false; }

task_struct* wq_thread_create(int (*fn)(void* arg), void* arg, int, int, const char*)
{
	std::atomic<task_struct*> published{nullptr};
	std::thread([fn, arg, &published] {
		// Stopped until the first wake-up: the state is set before the
		// task is published, so that wake-up cannot be missed.
		set_current_state(TASK_UNINTERRUPTIBLE);
		clockid_t clock;
		pthread_getcpuclockid(pthread_self(), &clock);
		{
			std::lock_guard<std::mutex> g(threads_lock);
			threads[get_current()] = thread_info{ clock, next_pid++ };
		}
		published.store(get_current());
		schedule();
		(void)fn(arg);
	}).detach();
	while (!published.load())
		std::this_thread::yield();
	made++;
	return published.load();
}

// Host threads have no CPU of their own to be bound to.
void kthread_mark_per_cpu(task_struct*, int) {}
int set_cpus_allowed_ptr(task_struct*, const cpumask*) { return 0; }

void wq_thread_start(task_struct* task) { (void)wake_up_process(task); }

u64 wq_thread_cpu_time(task_struct* task)
{
	clockid_t clock;
	{
		std::lock_guard<std::mutex> g(threads_lock);
		auto it = threads.find(task);
		if (it == threads.end())
			return 0;
		clock = it->second.clock;
	}
	timespec ts{};
	clock_gettime(clock, &ts);
	return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

int task_pid_of(task_struct* task)
{
	std::lock_guard<std::mutex> g(threads_lock);
	auto it = threads.find(task);
	return it == threads.end() ? 0 : it->second.pid;
}

// --- Timers ----------------------------------------------------------------------------------

void init_timer_key(timer_list* timer, timer_func_t func, unsigned int flags, const char*, void*)
{
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	timer->flags = flags;
}

static int arm(timer_list* timer, unsigned long expires)
{
	std::lock_guard<std::mutex> g(timers_lock);
	int was = timers.erase(timer) ? 1 : 0;
	timer->expires = expires;
	timer->entry.pprev = &pending_mark;
	timers.insert(timer);
	return was;
}

void add_timer_global(timer_list* timer) { (void)arm(timer, timer->expires); }
void add_timer_on(timer_list* timer, int) { (void)arm(timer, timer->expires); }
int mod_timer(timer_list* timer, unsigned long expires) { return arm(timer, expires); }

int timer_delete(timer_list* timer)
{
	std::lock_guard<std::mutex> g(timers_lock);
	timer->entry.pprev = nullptr;
	return timers.erase(timer) ? 1 : 0;
}

int timer_delete_sync(timer_list* timer)
{
	std::unique_lock<std::mutex> g(timers_lock);
	timer->entry.pprev = nullptr;
	int was = timers.erase(timer) ? 1 : 0;
	timer_done.wait(g, [timer] { return running_timer != timer; });
	return was;
}

} // namespace tarvo
