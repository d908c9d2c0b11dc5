// Per-CPU counters: a delta per CPU folded into a shared total by batches.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/minmax.h>
#include <tarvo/percpu_counter.h>

namespace tarvo {

int percpu_counter_batch = 32;

namespace {

// Every counter, so that a dead CPU's deltas can be folded.
DEFINE_SPINLOCK(registry_lock);
LIST_HEAD(counter_registry); // guarded by registry_lock

inline s64 abs64(s64 v) { return v < 0 ? -v : v; }

// The worst-case error of `total`: every CPU may hold up to a batch.
inline s64 total_error(s32 batch) { return static_cast<s64>(batch) * nr_cpu_ids; }

// total plus every CPU's delta; the caller holds the lock. CPUs that are
// offline hold 0, so summing all possible CPUs counts the online and the
// dying ones.
s64 exact_sum_locked(const percpu_counter* fbc)
{
	s64 ret = fbc->total;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ret += __atomic_load_n(per_cpu_ptr(fbc->deltas, cpu), __ATOMIC_RELAXED);
	return ret;
}

// Moves this CPU's delta (and `amount`) into total; the lock is held.
void fold_local_locked(percpu_counter* fbc, s32* slot, s64 amount)
{
	s32 count = __atomic_load_n(slot, __ATOMIC_RELAXED);
	fbc->total += count + amount;
	__atomic_fetch_sub(slot, count, __ATOMIC_RELAXED);
}

} // namespace

int __percpu_counter_init_many(percpu_counter* fbc, s64 amount, gfp_t gfp, u32 nr_counters)
{
	s32 __percpu* deltas =
		static_cast<s32*>(__alloc_percpu_gfp(nr_counters * sizeof(s32), alignof(s32), gfp));
	if (!deltas) {
		fbc[0].deltas = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < nr_counters; i++) {
		spin_lock_init(&fbc[i].lock);
		fbc[i].total = amount;
		fbc[i].deltas = deltas + i;
		SpinIrqSaveGuard guard(registry_lock);
		list_add(&fbc[i].registry_link, &counter_registry);
	}
	return 0;
}

void percpu_counter_destroy_many(percpu_counter* fbc, u32 nr_counters)
{
	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].deltas)
		return;
	{
		SpinIrqSaveGuard guard(registry_lock);
		for (u32 i = 0; i < nr_counters; i++)
			list_del(&fbc[i].registry_link);
	}
	free_percpu(fbc[0].deltas);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].deltas = nullptr;
}

void percpu_counter_add_batch(percpu_counter* fbc, s64 amount, s32 batch)
{
	preempt_disable();
	s32* slot = this_cpu_ptr(fbc->deltas);
	s32 count = __atomic_load_n(slot, __ATOMIC_RELAXED);
	for (;;) {
		if (abs64(count + amount) >= batch) {
			SpinIrqSaveGuard guard(fbc->lock);
			fold_local_locked(fbc, slot, amount);
			break;
		}
		// Only an interrupt on this CPU can change the slot meanwhile.
		if (__atomic_compare_exchange_n(slot, &count, static_cast<s32>(count + amount), false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
	}
	preempt_enable();
}

void percpu_counter_sync(percpu_counter* fbc)
{
	SpinIrqSaveGuard guard(fbc->lock);
	fold_local_locked(fbc, this_cpu_ptr(fbc->deltas), 0);
}

void percpu_counter_set(percpu_counter* fbc, s64 amount)
{
	SpinIrqSaveGuard guard(fbc->lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__atomic_store_n(per_cpu_ptr(fbc->deltas, cpu), 0, __ATOMIC_RELAXED);
	fbc->total = amount;
}

s64 __percpu_counter_sum(percpu_counter* fbc)
{
	SpinIrqSaveGuard guard(fbc->lock);
	return exact_sum_locked(fbc);
}

int __percpu_counter_compare(percpu_counter* fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	// The total alone decides when it is further off than any error.
	if (abs64(count - rhs) > total_error(batch))
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

bool percpu_counter_add_within(percpu_counter* fbc, s64 limit, s64 amount, s32 batch)
{
	if (amount == 0)
		return true;

	unsigned long flags;
	local_irq_save(flags);
	preempt_disable();
	s32* slot = this_cpu_ptr(fbc->deltas);
	s64 unknown = total_error(batch);
	s64 count = __atomic_load_n(slot, __ATOMIC_RELAXED);
	bool good = false;

	// Locally, when even the worst case cannot cross the limit.
	if (abs64(count + amount) <= batch &&
	    ((amount > 0 && READ_ONCE(fbc->total) + unknown <= limit) ||
	     (amount < 0 && READ_ONCE(fbc->total) - unknown >= limit))) {
		__atomic_fetch_add(slot, static_cast<s32>(amount), __ATOMIC_RELAXED);
		preempt_enable();
		local_irq_restore(flags);
		return true;
	}

	spin_lock(&fbc->lock);
	count = fbc->total + amount;
	if (amount > 0) {
		if (count - unknown > limit)
			goto out;
		good = count + unknown <= limit;
	} else {
		if (count + unknown < limit)
			goto out;
		good = count - unknown >= limit;
	}
	if (!good) {
		count = exact_sum_locked(fbc) + amount;
		if (amount > 0 ? count > limit : count < limit)
			goto out;
		good = true;
	}
	fold_local_locked(fbc, slot, amount);
out:
	spin_unlock(&fbc->lock);
	preempt_enable();
	local_irq_restore(flags);
	return good;
}

void percpu_counter_update_batch()
{
	percpu_counter_batch = max(32, static_cast<int>(2 * num_online_cpus()));
}

static int percpu_counter_cpu_online(unsigned int)
{
	percpu_counter_update_batch();
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	percpu_counter_update_batch();
	SpinIrqSaveGuard registry(registry_lock);
	list_links* pos;
	list_for_each(pos, &counter_registry) {
		percpu_counter* fbc = list_entry(pos, percpu_counter, registry_link);
		SpinGuard guard(fbc->lock);
		s32* slot = per_cpu_ptr(fbc->deltas, cpu);
		fbc->total += *slot;
		*slot = 0;
	}
	return 0;
}

static int __init percpu_counter_startup()
{
	int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", true, percpu_counter_cpu_online,
				      nullptr);
	WARN_ON(ret < 0);
	ret = __cpuhp_setup_state(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", false, nullptr, percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
early_initcall(percpu_counter_startup);

} // namespace tarvo
