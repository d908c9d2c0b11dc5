// Cross-CPU calls and the stop-machine state machine on real threads: each
// thread plays one CPU. A "CPU" thread waits for its call interrupt and
// drains its queue with interrupts off, as the vector's handler does in the
// image; the interrupt senders and the scheduler's wake-list ends are
// defined here to record what was asked.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/stop_machine.h>

#include "kernel/smp_internal.h"
#include "tarvo_host.h"

namespace {

constexpr unsigned int kCpus = 4;

struct cpu_port {
	std::atomic<bool> interrupt{ false };
	std::atomic<bool> polling{ false }; // the idle task polls: no interrupt
	std::atomic<bool> paused{ false };  // interrupts held back
	std::atomic<int> single_ipis{ 0 };
	std::atomic<int> mask_ipis{ 0 };
};

cpu_port ports[kCpus];
std::mutex port_lock;
std::condition_variable port_wake;
std::atomic<bool> cpus_stop{ false };
std::vector<int> woken_order; // task wake-ups handed to the scheduler, in order
std::mutex woken_lock;

size_t woken_count()
{
	std::lock_guard<std::mutex> g(woken_lock);
	return woken_order.size();
}

void raise_interrupt(unsigned int cpu)
{
	std::lock_guard<std::mutex> g(port_lock);
	ports[cpu].interrupt = true;
	port_wake.notify_all();
}

// CPU thread: interrupts arrive one at a time, with interrupts off.
void cpu_thread(unsigned int cpu)
{
	tarvo_host::set_current_cpu(cpu);
	std::unique_lock<std::mutex> g(port_lock);
	while (!cpus_stop) {
		port_wake.wait(g, [&] { return cpus_stop || (ports[cpu].interrupt && !ports[cpu].paused); });
		if (cpus_stop)
			break;
		ports[cpu].interrupt = false;
		g.unlock();
		unsigned long flags;
		local_irq_save(flags);
		tarvo::smp_call_single_ipi_handler();
		local_irq_restore(flags);
		g.lock();
	}
}

// A task wake-up record as the scheduler queues it.
struct fake_wakeup {
	tarvo::wakelist_entry node;
	int id;
};

} // namespace

namespace tarvo {

void ipi_send_call_function_single(unsigned int cpu)
{
	ports[cpu].single_ipis++;
	raise_interrupt(cpu);
}

void ipi_send_call_function(const cpumask* mask)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		ports[cpu].mask_ipis++;
		raise_interrupt(cpu);
	}
}

bool wakelist_prep_ipi(int cpu) { return !ports[cpu].polling; }

void wakelist_process(llist_link* first)
{
	std::lock_guard<std::mutex> g(woken_lock);
	for (llist_link* node = first; node; node = node->next)
		woken_order.push_back(entry_of(node, fake_wakeup, node.link)->id);
}

void wake_cpu_if_idle(int) {}
unsigned int softirq_pending() { return 0; }
void softirq_run_pending() {}
std::atomic<long> momentary_quiescent_states;
void rcu_momentary_eqs() { momentary_quiescent_states++; }

} // namespace tarvo

namespace {

class SmpCalls : public ::testing::Test {
protected:
	void SetUp() override
	{
		tarvo::nr_cpu_ids = kCpus;
		tarvo::cpumask_clear(&tarvo::__cpu_online_mask);
		for (unsigned int c = 0; c < kCpus; c++) {
			tarvo::cpumask_set_cpu(c, &tarvo::__cpu_online_mask);
			ports[c].interrupt = false;
			ports[c].polling = false;
			ports[c].paused = false;
			ports[c].single_ipis = 0;
			ports[c].mask_ipis = 0;
			ASSERT_EQ(tarvo::cpu_call_prepare_cpu(c), 0);
		}
		woken_order.clear();
		cpus_stop = false;
		// CPU 0 is the test's own thread; the others answer interrupts.
		tarvo_host::set_current_cpu(0);
		for (unsigned int c = 1; c < kCpus; c++)
			threads.emplace_back(cpu_thread, c);
		warnings_before = tarvo_host::warnings();
	}

	void TearDown() override
	{
		{
			std::lock_guard<std::mutex> g(port_lock);
			cpus_stop = true;
			port_wake.notify_all();
		}
		for (auto& t : threads)
			t.join();
		for (unsigned int c = 0; c < kCpus; c++)
			(void)tarvo::cpu_call_dead_cpu(c);
	}

	static void resume(unsigned int cpu)
	{
		std::lock_guard<std::mutex> g(port_lock);
		ports[cpu].paused = false;
		port_wake.notify_all();
	}

	std::vector<std::thread> threads;
	long warnings_before = 0;
};

struct call_seen {
	std::atomic<int> runs{ 0 };
	std::atomic<unsigned int> on_cpu{ ~0u };
	std::atomic<bool> irqs_were_off{ false };
};

void note_call(void* info)
{
	auto* seen = static_cast<call_seen*>(info);
	seen->on_cpu = tarvo::raw_smp_processor_id();
	seen->irqs_were_off = irqs_disabled();
	seen->runs++;
}

TEST_F(SmpCalls, SingleCallRunsOnTheTargetWithInterruptsOff)
{
	struct row {
		int cpu;
		int wait;
		int expect;
		int single_ipis; // on the target
	};
	const row rows[] = {
		{ 0, 1, 0, 0 },	      // the caller itself: at once, no interrupt
		{ 0, 0, 0, 0 },
		{ 2, 1, 0, 1 },	      // another CPU: one interrupt
		{ 3, 1, 0, 1 },
		{ 64, 1, -ENXIO, 0 }, // beyond the CPU count
		{ -1, 0, -ENXIO, 0 },
	};
	for (const row& r : rows) {
		call_seen seen;
		int before = r.cpu >= 0 && r.cpu < static_cast<int>(kCpus) ? ports[r.cpu].single_ipis.load() : 0;
		EXPECT_EQ(tarvo::smp_call_function_single(r.cpu, note_call, &seen, r.wait), r.expect) << r.cpu;
		if (!r.wait)
			while (r.expect == 0 && seen.runs == 0)
				std::this_thread::yield();
		if (r.expect)
			continue;
		EXPECT_EQ(seen.runs, 1);
		EXPECT_EQ(seen.on_cpu, static_cast<unsigned int>(r.cpu));
		EXPECT_TRUE(seen.irqs_were_off);
		EXPECT_EQ(ports[r.cpu].single_ipis - before, r.single_ipis);
	}
	EXPECT_EQ(tarvo_host::warnings(), warnings_before);
}

TEST_F(SmpCalls, OfflineTargetIsRefusedAndTheRecordStaysFree)
{
	tarvo::cpumask_clear_cpu(2, &tarvo::__cpu_online_mask);
	call_seen seen;
	// Asynchronous calls reuse this CPU's one record: a refused call must
	// leave it unlocked, or the second call would spin for ever.
	EXPECT_EQ(tarvo::smp_call_function_single(2, note_call, &seen, 0), -ENXIO);
	EXPECT_EQ(tarvo::smp_call_function_single(2, note_call, &seen, 0), -ENXIO);
	EXPECT_EQ(seen.runs, 0);
	EXPECT_EQ(tarvo::smp_call_function_single(1, note_call, &seen, 1), 0);
	EXPECT_EQ(seen.runs, 1);
	tarvo::cpumask_set_cpu(2, &tarvo::__cpu_online_mask);
}

TEST_F(SmpCalls, CallerOwnedRecordIsBusyUntilTheTargetUnlocksIt)
{
	ports[1].paused = true;
	call_seen seen;
	tarvo::cpu_call_record record = {};
	record.func = note_call;
	record.info = &seen;
	EXPECT_EQ(tarvo::smp_call_function_single_async(1, &record), 0);
	EXPECT_EQ(tarvo::smp_call_function_single_async(1, &record), -EBUSY);
	resume(1);
	while (__atomic_load_n(&record.flags, __ATOMIC_ACQUIRE) & tarvo::CSD_FLAG_LOCK)
		std::this_thread::yield();
	EXPECT_EQ(tarvo::smp_call_function_single_async(1, &record), 0);
	while (seen.runs < 2)
		std::this_thread::yield();
	EXPECT_EQ(seen.on_cpu, 1u);
}

std::atomic<int> cpus_called[kCpus];

void count_call(void*) { cpus_called[tarvo::raw_smp_processor_id()]++; }

bool never(int, void*) { return false; }
bool odd_cpus(int cpu, void*) { return cpu & 1; }

TEST_F(SmpCalls, ManyCpusOneMaskInterruptAndConditions)
{
	struct row {
		tarvo::smp_cond_func_t cond;
		bool run_here; // on_each_cpu_cond_mask (caller included) or smp_call_function_many
		int called[kCpus];
		int mask_ipis; // per remote CPU called
	};
	const row rows[] = {
		{ nullptr, true, { 1, 1, 1, 1 }, 1 },
		{ nullptr, false, { 0, 1, 1, 1 }, 1 },
		{ never, true, { 0, 0, 0, 0 }, 0 },
		{ odd_cpus, true, { 0, 1, 0, 1 }, 1 },
	};
	for (const row& r : rows) {
		for (auto& c : cpus_called)
			c = 0;
		int before[kCpus];
		for (unsigned int c = 0; c < kCpus; c++)
			before[c] = ports[c].mask_ipis + ports[c].single_ipis;
		tarvo::preempt_disable();
		if (r.run_here)
			tarvo::on_each_cpu_cond_mask(r.cond, count_call, nullptr, true, cpu_online_mask);
		else
			tarvo::smp_call_function_many(cpu_online_mask, count_call, nullptr, true);
		tarvo::preempt_enable();
		int interrupts = 0;
		for (unsigned int c = 0; c < kCpus; c++) {
			EXPECT_EQ(cpus_called[c], r.called[c]) << "cpu " << c;
			interrupts += ports[c].mask_ipis + ports[c].single_ipis - before[c];
		}
		int remote = r.called[1] + r.called[2] + r.called[3];
		EXPECT_EQ(interrupts, remote * r.mask_ipis);
	}
}

TEST_F(SmpCalls, PollingIdleCpuGetsNoInterruptAndFlushesFromIdle)
{
	ports[2].polling = true;
	call_seen seen;
	EXPECT_EQ(tarvo::smp_call_function_single(2, note_call, &seen, 0), 0);
	EXPECT_EQ(ports[2].single_ipis, 0);
	EXPECT_EQ(seen.runs, 0);
	// CPU 2's idle loop sees its reschedule flag and flushes.
	std::thread idle([] {
		tarvo_host::set_current_cpu(2);
		tarvo::cpu_call_flush_pending();
	});
	idle.join();
	EXPECT_EQ(seen.runs, 1);
	EXPECT_EQ(seen.on_cpu, 2u);
}

std::vector<int> run_order;
std::mutex run_order_lock;

void record_order(void* info)
{
	std::lock_guard<std::mutex> g(run_order_lock);
	run_order.push_back(static_cast<int>(reinterpret_cast<long>(info)));
}

TEST_F(SmpCalls, DrainRunsSynchronousThenAsynchronousThenWakeUps)
{
	run_order.clear();
	ports[3].paused = true;
	tarvo::cpu_call_record async1 = {}, async2 = {};
	async1.func = record_order;
	async1.info = reinterpret_cast<void*>(1L);
	async2.func = record_order;
	async2.info = reinterpret_cast<void*>(2L);
	fake_wakeup w1 = { { { nullptr }, tarvo::CSD_TYPE_TTWU }, 100 };
	fake_wakeup w2 = { { { nullptr }, tarvo::CSD_TYPE_TTWU }, 101 };
	ASSERT_EQ(tarvo::smp_call_function_single_async(3, &async1), 0);
	tarvo::cpu_call_queue_single(3, &w1.node.link);
	ASSERT_EQ(tarvo::smp_call_function_single_async(3, &async2), 0);
	tarvo::cpu_call_queue_single(3, &w2.node.link);
	// A synchronous record, queued as a waiting caller queues it.
	tarvo::cpu_call_record sync = {};
	sync.flags = tarvo::CSD_FLAG_LOCK | tarvo::CSD_TYPE_SYNC;
	sync.func = record_order;
	sync.info = reinterpret_cast<void*>(3L);
	tarvo::cpu_call_queue_single(3, &sync.link);
	resume(3);
	while (__atomic_load_n(&sync.flags, __ATOMIC_ACQUIRE) & tarvo::CSD_FLAG_LOCK)
		std::this_thread::yield();
	while (woken_count() < 2)
		std::this_thread::yield();
	std::lock_guard<std::mutex> g(run_order_lock);
	EXPECT_EQ(run_order, (std::vector<int>{ 3, 1, 2 }));
	std::lock_guard<std::mutex> w(woken_lock);
	EXPECT_EQ(woken_order, (std::vector<int>{ 100, 101 }));
	// One interrupt: only the first record found the queue empty.
	EXPECT_EQ(ports[3].single_ipis, 1);
}

TEST_F(SmpCalls, OfflineCpuStillRunsWhatReachedIt)
{
	ports[1].paused = true;
	call_seen seen;
	ASSERT_EQ(tarvo::smp_call_function_single(1, note_call, &seen, 0), 0);
	tarvo::cpumask_clear_cpu(1, &tarvo::__cpu_online_mask);
	resume(1);
	while (seen.runs == 0)
		std::this_thread::yield();
	EXPECT_EQ(tarvo_host::warnings(), warnings_before + 1);
	tarvo::cpumask_set_cpu(1, &tarvo::__cpu_online_mask);
}

// A call queued before the CPU went down runs in its dying step, on the
// dying CPU, with no warning: it was sent while the CPU was online.
TEST_F(SmpCalls, DyingCpuRunsWhatWasQueuedWithoutWarning)
{
	ports[2].paused = true;
	call_seen seen;
	ASSERT_EQ(tarvo::smp_call_function_single(2, note_call, &seen, 0), 0);
	tarvo::cpumask_clear_cpu(2, &tarvo::__cpu_online_mask);
	std::thread dying([] {
		tarvo_host::set_current_cpu(2);
		unsigned long flags;
		local_irq_save(flags);
		EXPECT_EQ(tarvo::cpu_call_dying_cpu(2), 0);
		local_irq_restore(flags);
	});
	dying.join();
	EXPECT_EQ(seen.runs, 1);
	EXPECT_EQ(seen.on_cpu, 2u);
	EXPECT_TRUE(seen.irqs_were_off);
	EXPECT_EQ(tarvo_host::warnings(), warnings_before);
	tarvo::cpumask_set_cpu(2, &tarvo::__cpu_online_mask);
	resume(2);
}

// Every CPU calls every other at once, synchronously and not, many times:
// no call is lost or run twice.
TEST_F(SmpCalls, CrossCallsFromEveryCpuAtOnce)
{
	constexpr int kRounds = 2000;
	static std::atomic<long> total;
	total = 0;
	std::vector<std::thread> callers;
	// The CPU threads are busy answering; the callers play CPUs of their
	// own numbers only while calling.
	for (unsigned int c = 0; c < kCpus; c++) {
		callers.emplace_back([c] {
			tarvo_host::set_current_cpu(c);
			for (int i = 0; i < kRounds; i++) {
				int target = static_cast<int>(1 + (c + i) % (kCpus - 1));
				(void)tarvo::smp_call_function_single(target, [](void*) { total++; }, nullptr, i & 1);
			}
		});
	}
	for (auto& t : callers)
		t.join();
	while (total < kCpus * kRounds)
		std::this_thread::yield();
	EXPECT_EQ(total, kCpus * kRounds);
}

// --- The stop-machine state machine ------------------------------------------

struct stop_probe {
	std::atomic<int> entered{ 0 };
	std::atomic<int> runs{ 0 };
	std::atomic<int> ran_before_all_entered{ 0 };
	std::atomic<int> ran_with_irqs_on{ 0 };
	int fail_on_cpu = -1;
};

int stop_fn(void* arg)
{
	auto* p = static_cast<stop_probe*>(arg);
	if (p->entered < static_cast<int>(kCpus))
		p->ran_before_all_entered++;
	if (!irqs_disabled())
		p->ran_with_irqs_on++;
	p->runs++;
	return static_cast<int>(tarvo::raw_smp_processor_id()) == p->fail_on_cpu ? -EIO : 0;
}

TEST(MachineStop, AllCpusPassTheStatesInLockStep)
{
	tarvo::nr_cpu_ids = kCpus;
	tarvo::cpumask_clear(&tarvo::__cpu_online_mask);
	for (unsigned int c = 0; c < kCpus; c++)
		tarvo::cpumask_set_cpu(c, &tarvo::__cpu_online_mask);
	tarvo::cpumask odd;
	tarvo::cpumask_clear(&odd);
	tarvo::cpumask_set_cpu(1, &odd);
	tarvo::cpumask_set_cpu(3, &odd);
	struct row {
		const tarvo::cpumask* active;
		int fail_on_cpu;
		int runs;
		int results[kCpus];
	};
	const row rows[] = {
		{ nullptr, -1, 1, { 0, 0, 0, 0 } }, // only the first online CPU runs it
		{ &odd, -1, 2, { 0, 0, 0, 0 } },
		{ &odd, 3, 2, { 0, 0, 0, -EIO } },
	};
	for (const row& r : rows) {
		stop_probe probe;
		probe.fail_on_cpu = r.fail_on_cpu;
		tarvo::machine_stop_data msdata = {};
		msdata.fn = stop_fn;
		msdata.data = &probe;
		msdata.num_threads = kCpus;
		msdata.active_cpus = r.active;
		tarvo::machine_stop_set_state(&msdata, tarvo::machine_stop_state::prepare);
		int results[kCpus];
		bool irqs_back_on[kCpus];
		std::vector<std::thread> cpus;
		for (unsigned int c = 0; c < kCpus; c++) {
			cpus.emplace_back([&, c] {
				tarvo_host::set_current_cpu(c);
				// Staggered arrivals: nobody may run ahead.
				std::this_thread::sleep_for(std::chrono::milliseconds(5 * c));
				probe.entered++;
				results[c] = tarvo::machine_stop_cpu(&msdata);
				irqs_back_on[c] = !irqs_disabled();
			});
		}
		for (auto& t : cpus)
			t.join();
		EXPECT_EQ(probe.runs, r.runs);
		EXPECT_EQ(probe.ran_before_all_entered, 0);
		EXPECT_EQ(probe.ran_with_irqs_on, 0);
		// Spinning CPUs keep reporting to RCU.
		EXPECT_GE(tarvo::momentary_quiescent_states, static_cast<long>(kCpus));
		for (unsigned int c = 0; c < kCpus; c++) {
			EXPECT_EQ(results[c], r.results[c]) << c;
			EXPECT_TRUE(irqs_back_on[c]) << c;
		}
	}
}

} // namespace
