// Parallel kernel-thread workload: a fixed amount of CPU-bound work (SipHash
// over a 1 MiB buffer, "smp_parallel_passes" times, 256 by default, in 4 KiB
// units) split over one kernel thread bound to each online CPU. The line
// gives the time from the start signal to the last thread's end, and the
// XOR of all unit hashes, which is the same for any split: the benchmark
// compares the time at several CPU counts and checks the figures are for
// the same work.
#include <tarvo/completion.h>
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/kthread.h>
#include <tarvo/moduleparam.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/siphash.h>
#include <tarvo/timekeeping.h>
#include <tarvo/vmalloc.h>

#include "ktest.h"

namespace tarvo {

namespace {

constexpr size_t PAR_BUFFER_BYTES = 1 << 20;
constexpr size_t PAR_UNIT_BYTES = 4096;
constexpr size_t PAR_UNITS_PER_PASS = PAR_BUFFER_BYTES / PAR_UNIT_BYTES;

unsigned int smp_parallel_passes = 256;

struct par_run {
	const u8* buffer;
	unsigned int threads;
	unsigned long units; // all passes
	completion go;
	completion done; // once per thread
};

struct alignas(64) par_share {
	par_run* run;
	unsigned int index;
	u64 hash;
	unsigned long units;
	u64 end_ns;
};

// Unit u is pass u / units-per-pass over chunk u % units-per-pass; thread
// k takes every unit u with u % threads == k.
int par_worker(void* arg)
{
	auto* s = static_cast<par_share*>(arg);
	par_run* run = s->run;
	wait_for_completion(&run->go);
	u64 hash = 0;
	unsigned long units = 0;
	for (unsigned long u = s->index; u < run->units; u += run->threads) {
		const siphash_key_t key = {{u / PAR_UNITS_PER_PASS, 0x7461727630313233ULL}};
		hash ^= siphash(run->buffer + (u % PAR_UNITS_PER_PASS) * PAR_UNIT_BYTES, PAR_UNIT_BYTES, &key);
		units++;
		if (!(units & 63))
			cond_resched();
	}
	s->end_ns = ktime_get_ns();
	s->hash = hash;
	s->units = units;
	complete(&run->done);
	return 0;
}

void par_fill(u8* buffer)
{
	u64 x = 0x9e3779b97f4a7c15ULL;
	for (size_t i = 0; i < PAR_BUFFER_BYTES; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		buffer[i] = static_cast<u8>(x);
	}
}

} // namespace

core_param(smp_parallel_passes, smp_parallel_passes, uint, 0444);

KTEST(smp_parallel_bench)
{
	auto* buffer = static_cast<u8*>(vmalloc(PAR_BUFFER_BYTES));
	KEXPECT(buffer != nullptr);
	if (!buffer)
		return;
	par_fill(buffer);

	static par_run run;
	static par_share shares[NR_CPUS];
	static task_struct* workers[NR_CPUS];
	run.buffer = buffer;
	run.threads = num_online_cpus();
	run.units = static_cast<unsigned long>(smp_parallel_passes) * PAR_UNITS_PER_PASS;
	init_completion(&run.go);
	init_completion(&run.done);

	unsigned int started = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		shares[started] = {&run, started, 0, 0, 0};
		task_struct* t = kthread_create(par_worker, &shares[started], "parbench/%u", cpu);
		KEXPECT(!IS_ERR_OR_NULL(t));
		if (IS_ERR_OR_NULL(t))
			break;
		kthread_bind(t, cpu);
		// Held until the stop, which may come after the thread ended.
		get_task_struct(t);
		(void)wake_up_process(t);
		workers[started++] = t;
	}
	// Threads read the split only after go: a failed start leaves the work
	// to those that did start (and the check below fails).
	run.threads = started;

	u64 start_ns = ktime_get_ns();
	complete_all(&run.go);
	for (unsigned int i = 0; i < started; i++)
		wait_for_completion(&run.done);
	u64 end_ns = start_ns;
	u64 hash = 0;
	unsigned long units = 0;
	for (unsigned int i = 0; i < started; i++) {
		end_ns = shares[i].end_ns > end_ns ? shares[i].end_ns : end_ns;
		hash ^= shares[i].hash;
		units += shares[i].units;
		kthread_stop_put(workers[i]);
	}
	vfree(buffer);

	// Every unit was hashed once.
	KEXPECT(units == run.units);
	KEXPECT(started == num_online_cpus());
	printk("smpparbench: cpus=%u threads=%u units=%lu ns=%llu hash=%llu\n", num_online_cpus(), started, units,
	       static_cast<unsigned long long>(end_ns - start_ns), static_cast<unsigned long long>(hash));
}

} // namespace tarvo
