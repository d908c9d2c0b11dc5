// Per-CPU reference counts: initialisation, mode switches, kill, revival
// and exit. Mode changes serialise on one global switch lock; the fold of
// the per-CPU counters runs in an RCU callback, after every get or put that
// began in per-CPU mode has finished.
#include <tarvo/bug.h>
#include <tarvo/entry_of.h>
#include <tarvo/errno.h>
#include <tarvo/percpu-refcount.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>

namespace tarvo {

namespace {

constexpr long PERCPU_COUNT_BIAS = static_cast<long>(1UL << 63);

// Serialises every mode change and percpu_ref_is_zero(); taken with
// interrupts off. Guards percpu_ref_data::flags and the word's flag bits.
DEFINE_SPINLOCK(switch_lock);

// Underflows reported at error level so far (the first three are).
int underflows_reported;

bool warned_underflow, warned_exit_in_flight, warned_no_reinit, warned_kill_twice, warned_resurrect_live,
	warned_resurrect_percpu, warned_reinit_nonzero;

bool first_time(bool* flag) { return !__atomic_exchange_n(flag, true, __ATOMIC_RELAXED); }

unsigned long* percpu_count_ptr(const percpu_ref* ref)
{
	return reinterpret_cast<unsigned long*>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

long count_add(percpu_ref_data* data, long v)
{
	// The bias arithmetic wraps on purpose.
	return static_cast<long>(__atomic_add_fetch(reinterpret_cast<unsigned long*>(&data->count.counter),
						    static_cast<unsigned long>(v), __ATOMIC_SEQ_CST));
}

void noop_confirm_switch(percpu_ref*) {}

// Frees the per-CPU counter, keeping only the flag bits (the word becomes
// "no counter": 3).
void free_percpu_counter(percpu_ref* ref)
{
	unsigned long* pcp = percpu_count_ptr(ref);
	if (!pcp)
		return;
	WRITE_ONCE(ref->percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
	free_percpu(pcp);
}

void dump_state(const percpu_ref_data* data)
{
	pr_err("percpu_ref_data %px: count %ld release %px confirm %px flags %#x ref %px\n",
	       static_cast<const void*>(data), static_cast<long>(atomic_read(&data->count)),
	       reinterpret_cast<void*>(data->release), reinterpret_cast<void*>(data->confirm_switch),
	       static_cast<unsigned int>(data->flags), static_cast<void*>(data->ref));
}

void percpu_ref_switch_to_atomic_rcu(rcu_head* rcu)
{
	percpu_ref_data* data = entry_of(rcu, percpu_ref_data, rcu);
	percpu_ref* ref = data->ref;
	unsigned long* pcp = percpu_count_ptr(ref);
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(per_cpu_ptr(pcp, cpu), __ATOMIC_RELAXED);

	long count = count_add(data, static_cast<long>(sum - static_cast<unsigned long>(PERCPU_COUNT_BIAS)));
	if (unlikely(count <= 0)) {
		if (first_time(&warned_underflow)) {
			__warn_printk("percpu ref (%ps) <= 0 (%ld) after switching to atomic",
				      reinterpret_cast<void*>(data->release), count);
			__WARN_FLAGS(BUGFLAG_WARNING);
		}
		if (__atomic_fetch_add(&underflows_reported, 1, __ATOMIC_RELAXED) < 3) {
			pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
			       "percpu_ref_switch_to_atomic_rcu");
			dump_state(data);
		}
	}

	// Switchers wait for confirm_switch to return to NULL.
	data->confirm_switch(ref);
	WRITE_ONCE(data->confirm_switch, static_cast<percpu_ref_func_t>(nullptr));

	if (!(data->flags & PERCPU_REF_DATA_ALLOW_REINIT))
		free_percpu_counter(ref);

	// The reference taken when the switch started.
	percpu_ref_put(ref);
}

void switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}
	// Gets and puts that see the bit go to the shared count from now on.
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_ATOMIC);
	WRITE_ONCE(ref->data->confirm_switch, confirm_switch ? confirm_switch : noop_confirm_switch);
	percpu_ref_get(ref); // keeps release away until the fold is done
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void switch_to_percpu(percpu_ref* ref)
{
	unsigned long* pcp = percpu_count_ptr(ref);
	BUG_ON(!pcp);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (!(ref->data->flags & PERCPU_REF_DATA_ALLOW_REINIT)) {
		if (first_time(&warned_no_reinit))
			WARN_ON(true);
		return;
	}

	count_add(ref->data, PERCPU_COUNT_BIAS);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__atomic_store_n(per_cpu_ptr(pcp, cpu), 0UL, __ATOMIC_RELAXED);
	// A CPU that sees per-CPU mode also sees the zeroed counters.
	smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Waits, with the switch lock dropped, until no switch to atomic mode is in
// flight on this ref; the completion is an RCU callback, so waiting for
// queued callbacks to run is waiting for it.
void wait_for_switch(percpu_ref_data* data, unsigned long* flags)
{
	while (READ_ONCE(data->confirm_switch)) {
		spin_unlock_irqrestore(&switch_lock, *flags);
		rcu_barrier();
		spin_lock_irqsave(&switch_lock, *flags);
	}
}

// Called with the switch lock held.
void switch_mode(percpu_ref* ref, percpu_ref_func_t confirm_switch, unsigned long* flags)
{
	percpu_ref_data* data = ref->data;
	wait_for_switch(data, flags);
	if ((data->flags & PERCPU_REF_DATA_FORCE_ATOMIC) || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		switch_to_atomic(ref, confirm_switch);
	else
		switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp)
{
	unsigned long* pcp = static_cast<unsigned long*>(__alloc_percpu_gfp(sizeof(unsigned long), sizeof(unsigned long), gfp));
	if (!pcp)
		return -ENOMEM;
	auto* data = static_cast<percpu_ref_data*>(kzalloc(sizeof(percpu_ref_data), gfp));
	if (!data) {
		free_percpu(pcp);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	unsigned long word = reinterpret_cast<unsigned long>(pcp);
	if (flags & PERCPU_REF_INIT_ATOMIC)
		data->flags |= PERCPU_REF_DATA_FORCE_ATOMIC;
	if (flags & PERCPU_REF_ALLOW_REINIT)
		data->flags |= PERCPU_REF_DATA_ALLOW_REINIT;

	long start;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		// The counter must survive a later switch to per-CPU mode.
		data->flags |= PERCPU_REF_DATA_ALLOW_REINIT;
		word |= __PERCPU_REF_ATOMIC;
		start = 1;
		if (flags & PERCPU_REF_INIT_DEAD) {
			word |= __PERCPU_REF_DEAD;
			start = 0;
		}
	} else {
		start = PERCPU_COUNT_BIAS + 1;
	}

	atomic_set(&data->count, start);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->percpu_count_ptr = word;
	ref->data = data;
	return 0;
}

void percpu_ref_exit(percpu_ref* ref)
{
	percpu_ref_data* data = ref->data;
	if (percpu_count_ptr(ref)) {
		if (data && READ_ONCE(data->confirm_switch) && first_time(&warned_exit_in_flight))
			WARN_ON(true);
		free_percpu_counter(ref);
	}
	if (!data)
		return;
	{
		SpinIrqSaveGuard guard(switch_lock);
		ref->percpu_count_ptr |= static_cast<unsigned long>(atomic_read(&data->count))
					 << __PERCPU_REF_FLAG_BITS;
		ref->data = nullptr;
	}
	kfree(data);
}

void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&switch_lock, flags);
	ref->data->flags |= PERCPU_REF_DATA_FORCE_ATOMIC;
	switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref* ref)
{
	unsigned long flags;
	spin_lock_irqsave(&switch_lock, flags);
	ref->data->flags |= PERCPU_REF_DATA_FORCE_ATOMIC;
	switch_mode(ref, nullptr, &flags);
	wait_for_switch(ref->data, &flags);
	spin_unlock_irqrestore(&switch_lock, flags);
}

void percpu_ref_switch_to_percpu(percpu_ref* ref)
{
	unsigned long flags;
	spin_lock_irqsave(&switch_lock, flags);
	ref->data->flags &= ~PERCPU_REF_DATA_FORCE_ATOMIC;
	switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&switch_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&switch_lock, flags);
	if ((ref->percpu_count_ptr & __PERCPU_REF_DEAD) && first_time(&warned_kill_twice)) {
		__warn_printk("%s called more than once on %ps!", "percpu_ref_kill_and_confirm",
			      reinterpret_cast<void*>(ref->data->release));
		__WARN_FLAGS(BUGFLAG_WARNING);
	}
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr | __PERCPU_REF_DEAD);
	switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref); // the initial reference
	spin_unlock_irqrestore(&switch_lock, flags);
}

void percpu_ref_resurrect(percpu_ref* ref)
{
	unsigned long flags;
	spin_lock_irqsave(&switch_lock, flags);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_DEAD) && first_time(&warned_resurrect_live))
		WARN_ON(true);
	unsigned long* pcp;
	if (__ref_is_percpu(ref, &pcp) && first_time(&warned_resurrect_percpu))
		WARN_ON(true);
	WRITE_ONCE(ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_DEAD);
	percpu_ref_get(ref); // the new initial reference
	switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&switch_lock, flags);
}

void percpu_ref_reinit(percpu_ref* ref)
{
	if (!percpu_ref_is_zero(ref) && first_time(&warned_reinit_nonzero))
		WARN_ON(true);
	percpu_ref_resurrect(ref);
}

bool percpu_ref_is_zero(percpu_ref* ref)
{
	unsigned long* pcp;
	if (__ref_is_percpu(ref, &pcp))
		return false;
	SpinIrqSaveGuard guard(switch_lock);
	long count;
	if (ref->data)
		count = atomic_read(&ref->data->count);
	else
		count = static_cast<long>(ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS);
	return count == 0;
}

} // namespace tarvo
