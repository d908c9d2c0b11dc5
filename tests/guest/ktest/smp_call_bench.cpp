// Cross-CPU call round trip, beside two peers on the calling CPU doing the
// same call: the single-call path run locally (no queue, no interrupt), and
// a record pushed through this CPU's own call queue with the call interrupt
// sent to itself (the remote path's queue, vector and drain, without the
// other CPU). Figures are TSC ticks per round trip: instructions under
// "-icount shift=0", host-paced time otherwise.
#include <tarvo/cpumask.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

#include <asm/processor.h>
#include <asm/tsc.h>

#include "ktest.h"

namespace tarvo {

namespace {

constexpr int CALL_BENCH_ROUNDS = 2000;

void count_call(void* arg) { __atomic_fetch_add(static_cast<unsigned long*>(arg), 1, __ATOMIC_RELAXED); }

// One synchronous call through this CPU's queue and its own interrupt.
void call_through_own_queue(cpu_call_record* r, unsigned long* calls)
{
	r->flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	r->func = count_call;
	r->info = calls;
	cpu_call_queue_single(static_cast<int>(smp_processor_id()), &r->link);
	while (__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

// TSC ticks per round of `one` (after a warm-up round).
template <typename Fn> u64 ticks_per_round(Fn one)
{
	one();
	u64 t0 = rdtsc_ordered();
	for (int i = 0; i < CALL_BENCH_ROUNDS; i++)
		one();
	return (rdtsc_ordered() - t0) / CALL_BENCH_ROUNDS;
}

} // namespace

KTEST(smp_call_bench)
{
	KEXPECT(num_online_cpus() >= 2);
	if (num_online_cpus() < 2)
		return;
	static unsigned long calls;
	calls = 0;
	// The caller stays on its CPU for all three loops.
	preempt_disable();
	unsigned int self = smp_processor_id();
	unsigned int other = cpumask_next(static_cast<int>(self), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	int err = 0;
	u64 remote = ticks_per_round([&] { err |= smp_call_function_single(static_cast<int>(other), count_call, &calls, 1); });
	u64 local = ticks_per_round([&] { err |= smp_call_function_single(static_cast<int>(self), count_call, &calls, 1); });
	cpu_call_record record{};
	u64 own_queue = ticks_per_round([&] { call_through_own_queue(&record, &calls); });
	preempt_enable();

	KEXPECT(err == 0);
	// Every round of every loop ran the function exactly once.
	KEXPECT(calls == 3UL * (CALL_BENCH_ROUNDS + 1));
	printk("smpcallbench: rounds=%d remote=%llu local=%llu own_queue=%llu from=%u to=%u\n", CALL_BENCH_ROUNDS,
	       static_cast<unsigned long long>(remote), static_cast<unsigned long long>(local),
	       static_cast<unsigned long long>(own_queue), self, other);
}

} // namespace tarvo
