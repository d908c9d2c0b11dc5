// The timer wheel: per-CPU buckets of low-resolution timers, expired by the
// "TIMER" softirq of the CPU that holds them.
//
// Lock rules: a wheel's lock (interrupts off) guards the wheel and the
// entry and flags of every timer on it. A timer moving between wheels
// carries TIMER_MIGRATING while neither lock is held, so lockers spin
// instead of locking the wrong wheel; two wheels are locked together only
// in CPU hot-unplug (current CPU's first). A timer whose callback runs is
// never moved, so a synchronous delete finds it on the wheel that runs it.
#include "timer_wheel.h"

#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/list.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

static timer_wheel_base timer_bases[NR_CPUS];

timer_wheel_base* timer_base_of(unsigned int cpu) { return &timer_bases[cpu]; }

// Options of timer_modify.
constexpr unsigned int MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned int MOD_TIMER_REDUCE = 0x02;
constexpr unsigned int MOD_TIMER_NOTPENDING = 0x04;

constexpr unsigned int NO_BUCKET = ~0U;

static timer_list* timer_of(hlist_node* entry) { return container_of(entry, timer_list, entry); }

static unsigned int timer_get_idx(const timer_list* timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

static void timer_set_idx(timer_list* timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// A level's bucket for `expires`, rounded up by one granule so that no
// timer runs before its expiry.
static unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long* bucket_expiry)
{
	expires = (expires >> LVL_SHIFT(lvl)) + 1;
	*bucket_expiry = expires << LVL_SHIFT(lvl);
	return LVL_OFFS(lvl) + static_cast<unsigned int>(expires & LVL_MASK);
}

unsigned int timer_wheel_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry)
{
	unsigned long delta = expires - clk;
	if (static_cast<long>(delta) < 0) {
		// Already due: the current level-0 bucket.
		*bucket_expiry = clk;
		return static_cast<unsigned int>(clk & LVL_MASK);
	}
	unsigned int lvl = 0;
	while (lvl < LVL_DEPTH - 1 && delta >= LVL_START(lvl + 1))
		lvl++;
	if (lvl == LVL_DEPTH - 1 && delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, lvl, bucket_expiry);
}

static void timer_enqueue(timer_wheel_base* base, timer_list* timer, unsigned int idx, unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (time_before(bucket_expiry, base->next_expiry)) {
		WRITE_ONCE(base->next_expiry, bucket_expiry);
		base->timers_pending = true;
		base->next_expiry_recalc = false;
	}
}

static void timer_add_to_base(timer_wheel_base* base, timer_list* timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = timer_wheel_index(timer->expires, base->clk, &bucket_expiry);
	timer_enqueue(base, timer, idx, bucket_expiry);
}

static void timer_detach(timer_list* timer, bool clear_pending)
{
	hlist_node* entry = &timer->entry;
	__hlist_del(entry);
	if (clear_pending)
		WRITE_ONCE(entry->pprev, nullptr);
	entry->next = reinterpret_cast<hlist_node*>(LIST_POISON2);
}

static int timer_detach_if_pending(timer_list* timer, timer_wheel_base* base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	if (hlist_is_singular_node(&timer->entry, &base->vectors[idx])) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	timer_detach(timer, clear_pending);
	return 1;
}

static timer_wheel_base* timer_lock_base(timer_list* timer, unsigned long* flags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_MIGRATING)) {
			timer_wheel_base* base = timer_base_of(tf & TIMER_CPUMASK);
			spin_lock_irqsave(&base->lock, *flags);
			if (timer->flags == tf)
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

// Brings the wheel's clock up to jiffies before queueing, but never past a
// bucket that is due and never backwards.
static void timer_forward_base(timer_wheel_base* base)
{
	unsigned long jnow = READ_ONCE(jiffies);
	if (!time_after(jnow, base->clk))
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

// Moves a timer whose base is locked to `target` (locked on return).
static timer_wheel_base* timer_switch_base(timer_list* timer, timer_wheel_base* base, timer_wheel_base* target)
{
	timer->flags |= TIMER_MIGRATING;
	spin_unlock(&base->lock);
	spin_lock(&target->lock);
	WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | target->cpu);
	return target;
}

static int timer_modify(timer_list* timer, unsigned long expires, unsigned int options)
{
	unsigned long flags;
	unsigned long clk = 0;
	unsigned long bucket_expiry = 0;
	unsigned int idx = NO_BUCKET;
	timer_wheel_base* base;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		// Unlocked fast paths: nothing would change.
		if (timer->expires == expires)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires))
			return 1;

		base = timer_lock_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		timer_forward_base(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->clk;
		idx = timer_wheel_index(expires, clk, &bucket_expiry);
		// Same bucket: only the stored expiry changes.
		if (timer_pending(timer) && idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = timer_lock_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		timer_forward_base(base);
	}

	ret = timer_detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	{
		timer_wheel_base* target = timer_base_of(smp_processor_id());
		// A running timer stays where it runs, so that a waiting delete sees it.
		if (base != target && base->running_timer != timer) {
			base = timer_switch_base(timer, base, target);
			timer_forward_base(base);
		}
	}

	timer->expires = expires;
	if (idx != NO_BUCKET && clk == base->clk)
		timer_enqueue(base, timer, idx, bucket_expiry);
	else
		timer_add_to_base(base, timer);

out_unlock:
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

void init_timer_key(timer_list* timer, timer_func_t func, unsigned int flags, const char* name, void* key)
{
	// Only the init flags may be given: a stray CPU or migrating bit would
	// send every locker to the wrong wheel or spin it forever.
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->function = func;
	timer->flags = flags | raw_smp_processor_id();
}

int mod_timer(timer_list* timer, unsigned long expires) { return timer_modify(timer, expires, 0); }

int mod_timer_pending(timer_list* timer, unsigned long expires)
{
	return timer_modify(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(timer_list* timer, unsigned long expires) { return timer_modify(timer, expires, MOD_TIMER_REDUCE); }

void add_timer(timer_list* timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer_modify(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(timer_list* timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	timer_modify(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_global(timer_list* timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	timer_modify(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(timer_list* timer, int cpu)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	timer_wheel_base* target = timer_base_of(static_cast<unsigned int>(cpu));
	unsigned long flags;
	timer_wheel_base* base = timer_lock_base(timer, &flags);
	if (timer->function) {
		if (base != target)
			base = timer_switch_base(timer, base, target);
		timer_forward_base(base);
		timer_add_to_base(base, timer);
	}
	spin_unlock_irqrestore(&base->lock, flags);
}

int timer_delete(timer_list* timer)
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	timer_wheel_base* base = timer_lock_base(timer, &flags);
	int ret = timer_detach_if_pending(timer, base, true);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

static int timer_try_delete(timer_list* timer, bool shutdown)
{
	unsigned long flags;
	timer_wheel_base* base = timer_lock_base(timer, &flags);
	int ret = -1;
	if (base->running_timer != timer) {
		ret = timer_detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(timer_list* timer) { return timer_try_delete(timer, false); }

static int timer_delete_wait(timer_list* timer, bool shutdown)
{
	// Waiting in hard-interrupt context for a callback that needs interrupts
	// could wait forever for the CPU it interrupted.
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
	int ret;
	while ((ret = timer_try_delete(timer, shutdown)) < 0)
		cpu_relax();
	return ret;
}

int timer_delete_sync(timer_list* timer) { return timer_delete_wait(timer, false); }

int timer_shutdown_sync(timer_list* timer) { return timer_delete_wait(timer, true); }

int timer_shutdown(timer_list* timer)
{
	unsigned long flags;
	timer_wheel_base* base = timer_lock_base(timer, &flags);
	int ret = timer_detach_if_pending(timer, base, true);
	timer->function = nullptr;
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// The distance from `clk` (a position in the level) to the next pending
// bucket of the level starting at `offset`, wrapping; -1 when none.
static int next_pending_bucket(const timer_wheel_base* base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk;
	unsigned int end = offset + LVL_SIZE;
	unsigned int pos = static_cast<unsigned int>(find_next_bit(base->pending_map, end, start));
	if (pos < end)
		return static_cast<int>(pos - start);
	pos = static_cast<unsigned int>(find_next_bit(base->pending_map, start, offset));
	return pos < start ? static_cast<int>(pos - offset + LVL_SIZE - clk) : -1;
}

void timer_next_expiry_recompute(timer_wheel_base* base)
{
	unsigned long clk = base->clk;
	unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
	for (unsigned int lvl = 0, offset = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, static_cast<unsigned int>(clk & LVL_MASK));
		unsigned long lvl_clk = clk & LVL_CLK_MASK;
		if (pos >= 0) {
			unsigned long tmp = (clk + static_cast<unsigned long>(pos)) << LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// A bucket found before this level's clock wraps into the next
			// level's granule: no later level can expire earlier.
			if (static_cast<unsigned long>(pos) <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk >>= LVL_CLK_SHIFT;
		clk += lvl_clk ? 1 : 0;
	}
	base->next_expiry_recalc = false;
	WRITE_ONCE(base->next_expiry, next);
	base->timers_pending = next != base->clk + NEXT_TIMER_MAX_DELTA;
}

// Moves the due buckets to `heads` (one per level); the number of levels.
static unsigned int timer_collect_expired(timer_wheel_base* base, hlist_head* heads)
{
	unsigned long clk = base->next_expiry;
	base->clk = clk;
	unsigned int levels = 0;
	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = static_cast<unsigned int>((clk & LVL_MASK) + i * LVL_SIZE);
		if (__test_and_clear_bit(idx, base->pending_map)) {
			hlist_move_list(&base->vectors[idx], heads);
			heads++;
			levels++;
		} else {
			INIT_HLIST_HEAD(heads);
			heads++;
			levels++;
		}
		// Only when this level's clock wrapped can the next level be due.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

static void timer_call_fn(timer_list* timer, timer_func_t fn)
{
	int count = preempt_count() & ~static_cast<int>(0x80000000U);
	fn(timer);
	int after = preempt_count() & ~static_cast<int>(0x80000000U);
	if (after != count) {
		WARN_ONCE(true, "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void*>(fn), count, after);
		// Repair it, or everything after runs at the wrong level.
		preempt_count_sub(after - count);
	}
}

static void timer_expire_list(timer_wheel_base* base, hlist_head* head)
{
	while (head->first) {
		timer_list* timer = timer_of(head->first);
		base->running_timer = timer;
		timer_detach(timer, true);
		timer_func_t fn = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			spin_unlock(&base->lock);
			timer_call_fn(timer, fn);
			spin_lock(&base->lock);
		} else {
			spin_unlock_irq(&base->lock);
			timer_call_fn(timer, fn);
			spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

void timer_softirq_run()
{
	timer_wheel_base* base = timer_base_of(smp_processor_id());
	if (time_before(READ_ONCE(jiffies), READ_ONCE(base->next_expiry)))
		return;

	spin_lock_irq(&base->lock);
	if (base->running_timer) {
		spin_unlock_irq(&base->lock);
		return;
	}
	hlist_head heads[LVL_DEPTH];
	while (time_after_eq(READ_ONCE(jiffies), base->clk) && time_after_eq(READ_ONCE(jiffies), base->next_expiry)) {
		bool expected = base->next_expiry_recalc || base->timers_pending;
		unsigned int levels = timer_collect_expired(base, heads);
		bool found = false;
		for (unsigned int i = 0; i < levels; i++)
			found |= heads[i].first != nullptr;
		WARN_ON_ONCE(!found && !expected);
		// The clock runs one jiffy ahead of what was expired, so a timer
		// re-armed for the current jiffy goes to the next bucket.
		base->clk++;
		timer_next_expiry_recompute(base);
		while (levels--)
			timer_expire_list(base, &heads[levels]);
	}
	spin_unlock_irq(&base->lock);
}

static void timer_base_reset(timer_wheel_base* base, unsigned int cpu)
{
	base->cpu = cpu;
	base->clk = READ_ONCE(jiffies);
	base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
	base->next_expiry_recalc = false;
	base->is_idle = false;
	base->timers_pending = false;
}

int timer_cpu_prepare(unsigned int cpu)
{
	timer_wheel_base* base = timer_base_of(cpu);
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	timer_base_reset(base, cpu);
	spin_unlock_irqrestore(&base->lock, flags);
	return 0;
}

int timer_cpu_dead(unsigned int cpu)
{
	timer_wheel_base* old_base = timer_base_of(cpu);
	timer_wheel_base* new_base = timer_base_of(smp_processor_id());
	unsigned long flags;
	spin_lock_irqsave(&new_base->lock, flags);
	spin_lock(&old_base->lock);
	timer_forward_base(new_base);
	WARN_ON_ONCE(old_base->running_timer);
	old_base->running_timer = nullptr;
	for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
		hlist_head* head = &old_base->vectors[i];
		while (head->first) {
			timer_list* timer = timer_of(head->first);
			timer_detach(timer, false);
			timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
			timer_add_to_base(new_base, timer);
		}
		__clear_bit(i, old_base->pending_map);
	}
	spin_unlock(&old_base->lock);
	spin_unlock_irqrestore(&new_base->lock, flags);
	return 0;
}

void timer_wheel_init()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		timer_wheel_base* base = timer_base_of(cpu);
		spin_lock_init(&base->lock);
		timer_base_reset(base, cpu);
	}
	softirq_register_handler(SOFTIRQ_TIMER, timer_softirq_run);
}

} // namespace tarvo
