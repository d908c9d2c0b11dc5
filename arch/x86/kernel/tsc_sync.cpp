// TSC agreement between CPUs. A starting CPU first takes its package's
// TSC-adjust value; otherwise it measures against the controlling CPU: both
// read the counter in turn under one lock, and a reading below the one
// taken before it is a warp. With the adjust register a warp is
// compensated and measured again (three rounds); without it, or when the
// warps go both ways, the TSC stops being a clock.
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/tsc.h>
#include <tarvo/cpumask.h>
#include <tarvo/jiffies.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>
#include <tarvo/timer.h>
#include <tarvo/init.h>
#include <tarvo/workqueue.h>
#include <asm/percpu.h>

namespace tarvo {

namespace {

constexpr u32 MSR_IA32_TSC_ADJUST = 0x3b;

struct tsc_adjust_state {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};
DEFINE_PER_CPU(tsc_adjust_state, tsc_adjust);

// The measurement, shared by source and target.
DEFINE_RAW_SPINLOCK(tsc_sync_lock);
u64 last_tsc; // under tsc_sync_lock
u64 max_warp; // under tsc_sync_lock
u32 nr_warps; // under tsc_sync_lock
u32 random_warps; // under tsc_sync_lock
int start_count, stop_count, test_runs; // atomic
bool async_resets;
// The CPU asking the controlling CPU to measure with it, or -1.
int source_request = -1;

int atomic_read(const int* v) { return __atomic_load_n(v, __ATOMIC_ACQUIRE); }
void atomic_inc(int* v) { __atomic_fetch_add(v, 1, __ATOMIC_SEQ_CST); }
void atomic_set(int* v, int n) { __atomic_store_n(v, n, __ATOMIC_SEQ_CST); }

void wait_until(const int* v, int want)
{
	while (atomic_read(v) != want)
		cpu_relax();
}

void tsc_sync_fail_fn(work_item*) { mark_tsc_unstable("check_tsc_sync_source failed"); }
DECLARE_WORK(tsc_sync_fail_work, tsc_sync_fail_fn);

unsigned int loop_timeout_ms(unsigned int cpu)
{
	return cpumask_weight(topology_core_cpumask(cpu)) > 1 ? 2 : 20;
}

// Reads the counter in turn with the other CPU for `timeout_ms`; the
// largest backwards step this CPU saw, or 0.
u64 tsc_warp_check(unsigned int timeout_ms)
{
	u64 start = rdtsc_ordered(), now = start, result = 0;
	u64 end = start + static_cast<u64>(tsc_khz) * timeout_ms;
	u32 seen_warps = 0;
	for (u64 i = 0;; i++) {
		unsigned long flags = arch_local_irq_save();
		raw_spin_lock(&tsc_sync_lock);
		u64 prev = last_tsc;
		now = rdtsc_ordered();
		last_tsc = now;
		raw_spin_unlock(&tsc_sync_lock);
		arch_local_irq_restore(flags);
		if (i % 8 == 0) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
		}
		if (prev > now) {
			raw_spin_lock(&tsc_sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			result = max_warp;
			if (seen_warps != nr_warps)
				random_warps++;
			nr_warps++;
			seen_warps = nr_warps;
			raw_spin_unlock(&tsc_sync_lock);
		}
	}
	if (now == start)
		pr_warn("Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0LL, static_cast<long long>(end - start));
	return result;
}

// The package's adjust value; true when it was imposed and no measurement
// is needed.
bool tsc_adjust_store_and_check(unsigned int cpu, bool bootcpu)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;
	tsc_adjust_state* cur = per_cpu_ptr(&tsc_adjust, cpu);
	cur->bootval = static_cast<s64>(native_read_msr(MSR_IA32_TSC_ADJUST));
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;
	cur->adjusted = cur->bootval;
	unsigned int ref;
	const cpumask* pkg = topology_core_cpumask(cpu);
	for (ref = 0; ref < nr_cpu_ids; ref++)
		if (ref != cpu && cpumask_test_cpu(ref, pkg) && cpumask_test_cpu(ref, cpu_online_mask))
			break;
	if (ref >= nr_cpu_ids) {
		if (bootcpu && cur->bootval) {
			if (!async_resets) {
				pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu,
					static_cast<long long>(cur->bootval));
				native_write_msr(MSR_IA32_TSC_ADJUST, 0);
				cur->bootval = 0;
			} else {
				pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, static_cast<long long>(cur->bootval));
			}
		}
		cur->adjusted = cur->bootval;
		return false;
	}
	const tsc_adjust_state* r = per_cpu_ptr(&tsc_adjust, ref);
	if (cur->bootval != r->bootval)
		pr_warn_once("[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	if (r->adjusted != cur->bootval) {
		cur->adjusted = r->adjusted;
		native_write_msr(MSR_IA32_TSC_ADJUST, static_cast<u64>(cur->adjusted));
	}
	return true;
}

void tsc_sync_source(unsigned int cpu)
{
	unsigned int self = smp_processor_id();
	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
	do {
		wait_until(&start_count, 1);
		atomic_inc(&start_count);
		(void)tsc_warp_check(loop_timeout_ms(cpu));
		wait_until(&stop_count, 1);
		if (!nr_warps) {
			atomic_set(&test_runs, 0);
		} else if (__atomic_sub_fetch(&test_runs, 1, __ATOMIC_SEQ_CST) == 0 || random_warps) {
			atomic_set(&test_runs, 0);
			pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", self, cpu);
			pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
				static_cast<long long>(max_warp));
			if (random_warps)
				pr_warn("TSC warped randomly between CPUs\n");
			(void)schedule_work(&tsc_sync_fail_work);
		}
		atomic_set(&start_count, 0);
		random_warps = nr_warps = 0;
		max_warp = last_tsc = 0;
		atomic_inc(&stop_count);
	} while (atomic_read(&test_runs) > 0);
}

} // namespace

void tsc_sync_target()
{
	unsigned int cpu = smp_processor_id();
	if (tsc_unsynchronized() || tsc_adjust_store_and_check(cpu, false) || tsc_is_trusted())
		return;
	__atomic_store_n(&source_request, static_cast<int>(cpu), __ATOMIC_RELEASE);
	tsc_adjust_state* cur = this_cpu_addr(&tsc_adjust);
	for (;;) {
		atomic_inc(&start_count);
		wait_until(&start_count, 2);
		s64 warp = static_cast<s64>(tsc_warp_check(loop_timeout_ms(cpu)));
		u64 gbl_warp = max_warp;
		atomic_inc(&stop_count);
		wait_until(&stop_count, 2);
		atomic_set(&stop_count, 0);
		if (!atomic_read(&test_runs))
			return;
		// No warp here: the other CPU saw this one's counter run behind.
		if (!warp)
			warp = -static_cast<s64>(gbl_warp);
		cur->adjusted += warp;
		pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu,
			static_cast<long long>(warp), static_cast<long long>(cur->adjusted));
		native_write_msr(MSR_IA32_TSC_ADJUST, static_cast<u64>(cur->adjusted));
	}
}

void tsc_sync_source_poll(unsigned int cpu)
{
	int want = static_cast<int>(cpu);
	if (!__atomic_compare_exchange_n(&source_request, &want, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		return;
	unsigned long flags = arch_local_irq_save();
	tsc_sync_source(cpu);
	arch_local_irq_restore(flags);
}

void tsc_boot_adjust_check() { (void)tsc_adjust_store_and_check(smp_processor_id(), true); }

// Firmware may change the adjust register behind our back (on idle, on
// resume): it is put back to the value this CPU agreed on.
void tsc_adjust_verify(bool resume)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || check_tsc_unstable())
		return;
	tsc_adjust_state* adj = this_cpu_addr(&tsc_adjust);
	unsigned long now = jiffies;
	if (!resume && time_before(now, adj->nextcheck))
		return;
	adj->nextcheck = now + HZ;
	s64 found = static_cast<s64>(native_read_msr(MSR_IA32_TSC_ADJUST));
	if (found == adj->adjusted)
		return;
	native_write_msr(MSR_IA32_TSC_ADJUST, static_cast<u64>(adj->adjusted));
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n", smp_processor_id(),
			static_cast<long long>(adj->adjusted), static_cast<long long>(found));
		adj->warned = true;
	}
}

namespace {

// Every ten minutes, on each online CPU in turn.
constexpr unsigned long TSC_ADJUST_CHECK_INTERVAL = 600 * HZ;
timer_list tsc_adjust_timer;

void tsc_adjust_timer_fn(timer_list* timer)
{
	tsc_adjust_verify(false);
	unsigned int next = cpumask_next(static_cast<int>(smp_processor_id()), cpu_online_mask);
	if (next >= nr_cpu_ids)
		next = cpumask_first(cpu_online_mask);
	timer->expires = jiffies + TSC_ADJUST_CHECK_INTERVAL;
	add_timer_on(timer, static_cast<int>(next));
}

int tsc_adjust_timer_start()
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return 0;
	timer_setup(&tsc_adjust_timer, tsc_adjust_timer_fn, 0);
	tsc_adjust_timer.expires = jiffies + TSC_ADJUST_CHECK_INTERVAL;
	add_timer_on(&tsc_adjust_timer, static_cast<int>(cpumask_first(cpu_online_mask)));
	return 0;
}
late_initcall(tsc_adjust_timer_start);

} // namespace

} // namespace tarvo
