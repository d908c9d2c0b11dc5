// The scheduler's frequency hook and the utilisation-driven governor.
//
// Single-CPU policies are serialised by the run-queue lock their hook runs
// under; shared policies by `policy_lock`. `limits_dirty` is written after
// a write barrier and read before a full barrier, so a concurrent limit
// change is never missed. `request_pending` keeps at most one slow switch
// in flight; the worker reads the latest `target_freq`.
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpufreq_schedutil.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

constexpr unsigned int IO_BOOST_MIN = 128; // 1024 / 8
constexpr unsigned int IO_BOOST_MAX = 1024;
constexpr u64 BOOST_RESET_NS = 10000000; // one tick

// --- The per-CPU hook ---------------------------------------------------------------------

static util_update_hook* update_hooks[NR_CPUS]; // RCU

int cpufreq_add_update_util_hook(int cpu, util_update_hook* hook,
				 void (*func)(util_update_hook* hook, u64 time, unsigned int flags))
{
	if (WARN_ON(!hook || !func) || WARN_ON(READ_ONCE(update_hooks[cpu])))
		return -EINVAL;
	hook->func = func;
	rcu_assign_pointer(update_hooks[cpu], hook);
	return 0;
}

void cpufreq_remove_update_util_hook(int cpu) { RCU_INIT_POINTER(update_hooks[cpu], static_cast<util_update_hook*>(nullptr)); }

void cpufreq_update_util(int cpu, u64 time, unsigned int flags)
{
	util_update_hook* hook = rcu_dereference(update_hooks[cpu]);
	if (hook)
		hook->func(hook, time, flags);
}

// --- I/O-wait boost and the deadline floor -------------------------------------------------

// Deadline bandwidth above the last floor lets the next update through
// the rate limit.
static void dl_floor_check(freq_cpu_state* cs)
{
	const freq_util_source* src = cs->sp->source;
	if (src->dl_bandwidth && src->dl_bandwidth(cs->cpu) > cs->dl_floor)
		WRITE_ONCE(cs->sp->limits_dirty, true);
}

static bool boost_expired(const freq_cpu_state* cs, u64 time)
{
	return cs->io_boost && time - cs->last_hook_time > BOOST_RESET_NS;
}

static void io_boost_update(freq_cpu_state* cs, u64 time, unsigned int flags)
{
	bool iowait = flags & UTIL_UPDATE_IOWAIT;
	if (boost_expired(cs, time)) {
		cs->io_boost = iowait ? IO_BOOST_MIN : 0;
		cs->boost_pending = iowait;
		return;
	}
	if (!iowait || cs->boost_pending)
		return;
	cs->boost_pending = true;
	cs->io_boost = cs->io_boost ? min(cs->io_boost << 1, IO_BOOST_MAX) : IO_BOOST_MIN;
}

// Every hook call first updates the boost and the time of the last call.
static void hook_begin(freq_cpu_state* cs, u64 time, unsigned int flags)
{
	io_boost_update(cs, time, flags);
	cs->last_hook_time = time;
	dl_floor_check(cs);
}

// The boost to apply now, scaled to the CPU's capacity; a boost not
// renewed since the last update halves, and goes below the minimum.
static unsigned long io_boost_apply(freq_cpu_state* cs, u64 time, unsigned long max_cap)
{
	if (!cs->io_boost)
		return 0;
	if (boost_expired(cs, time)) {
		cs->io_boost = 0;
		cs->boost_pending = false;
		return 0;
	}
	if (!cs->boost_pending) {
		cs->io_boost >>= 1;
		if (cs->io_boost < IO_BOOST_MIN) {
			cs->io_boost = 0;
			return 0;
		}
	}
	cs->boost_pending = false;
	return (cs->io_boost * max_cap) >> 10;
}

// --- Decisions --------------------------------------------------------------------------

static bool may_update(freq_policy_state* sp, freq_cpu_state* cs, u64 time)
{
	freq_policy* policy = sp->policy;
	if (!cpumask_test_cpu(static_cast<unsigned int>(cs->cpu), &policy->cpus) &&
	    (!policy->dvfs_possible_from_any_cpu || !READ_ONCE(update_hooks[cs->cpu])))
		return false;
	if (READ_ONCE(sp->limits_dirty)) {
		WRITE_ONCE(sp->limits_dirty, false);
		sp->force_update = true;
		smp_mb();
		return true;
	}
	return static_cast<s64>(time - sp->last_change_time) >= sp->change_delay_ns;
}

// The CPU's demand with 25% headroom, between the floor and the ceiling.
static unsigned long cpu_demand(freq_cpu_state* cs, unsigned long boost)
{
	const freq_util_source* src = cs->sp->source;
	unsigned long lo = 0;
	unsigned long hi = src->capacity(cs->cpu);
	unsigned long u = src->effective_util(cs->cpu, src->fair_util(cs->cpu), &lo, &hi);
	u = max(u, boost);
	cs->dl_floor = lo;
	cs->demand = max(lo, min(hi, u + u / 4));
	return cs->demand;
}

static unsigned int next_freq(freq_policy_state* sp, unsigned long util, unsigned long max_cap)
{
	freq_policy* policy = sp->policy;
	unsigned long ref = sp->source->freq_invariant() ? policy->max : policy->cur + (policy->cur >> 2);
	auto f = static_cast<unsigned int>(util * ref / max_cap);
	if (f == sp->last_raw_freq && !sp->force_update)
		return sp->target_freq;
	sp->last_raw_freq = f;
	return sp->policy->driver->resolve_freq(policy, f);
}

static bool commit_wanted(freq_policy_state* sp, unsigned int f)
{
	if (sp->force_update) {
		sp->force_update = false;
		if (sp->target_freq == f && !(sp->policy->driver->flags & FREQ_DRIVER_NEED_UPDATE_LIMITS))
			return false;
		return true;
	}
	return sp->target_freq != f;
}

// Callers hold the policy's serialisation (run-queue lock or policy_lock).
static void commit(freq_policy_state* sp, u64 time, unsigned int f)
{
	if (!commit_wanted(sp, f))
		return;
	sp->target_freq = f;
	sp->last_change_time = time;
	freq_policy* policy = sp->policy;
	if (policy->fast_switch_enabled) {
		policy->cur = policy->driver->fast_switch(policy, f);
		return;
	}
	if (!sp->request_pending) {
		sp->request_pending = true;
		sp->queue_request(sp);
	}
}

// --- Callbacks --------------------------------------------------------------------------

static freq_cpu_state* state_of(util_update_hook* hook) { return container_of(hook, freq_cpu_state, hook); }

static void update_single_freq(util_update_hook* hook, u64 time, unsigned int flags)
{
	freq_cpu_state* cs = state_of(hook);
	freq_policy_state* sp = cs->sp;
	unsigned long max_cap = sp->source->capacity(cs->cpu);
	hook_begin(cs, time, flags);
	if (!may_update(sp, cs, time))
		return;
	unsigned long util = cpu_demand(cs, io_boost_apply(cs, time, max_cap));
	commit(sp, time, next_freq(sp, util, max_cap));
}

static void update_single_perf(util_update_hook* hook, u64 time, unsigned int flags)
{
	freq_cpu_state* cs = state_of(hook);
	freq_policy_state* sp = cs->sp;
	if (!sp->source->freq_invariant()) {
		update_single_freq(hook, time, flags);
		return;
	}
	unsigned long max_cap = sp->source->capacity(cs->cpu);
	hook_begin(cs, time, flags);
	if (!may_update(sp, cs, time))
		return;
	(void)cpu_demand(cs, io_boost_apply(cs, time, max_cap));
	sp->policy->driver->adjust_perf(cs->cpu, cs->dl_floor, cs->demand, max_cap);
	sp->last_change_time = time;
}

static void update_shared(util_update_hook* hook, u64 time, unsigned int flags)
{
	freq_cpu_state* cs = state_of(hook);
	freq_policy_state* sp = cs->sp;
	unsigned long max_cap = sp->source->capacity(cs->cpu);
	unsigned long irqflags;
	spin_lock_irqsave(&sp->policy_lock, irqflags);
	hook_begin(cs, time, flags);
	if (may_update(sp, cs, time)) {
		unsigned long util = 0;
		freq_cpu_state* base = cs - cs->cpu;
		unsigned int cpu;
		for_each_cpu(cpu, &sp->policy->cpus) {
			freq_cpu_state* other = &base[cpu];
			util = max(util, cpu_demand(other, io_boost_apply(other, time, max_cap)));
		}
		commit(sp, time, next_freq(sp, util, max_cap));
	}
	spin_unlock_irqrestore(&sp->policy_lock, irqflags);
}

// --- Governor operations ----------------------------------------------------------------

void sugov_start(freq_policy_state* sp, freq_cpu_state* cpu_states)
{
	freq_policy* policy = sp->policy;
	spin_lock_init(&sp->policy_lock);
	sp->change_delay_ns = static_cast<s64>(sp->tunables->rate_limit_us) * 1000;
	sp->last_change_time = 0;
	sp->target_freq = 0;
	sp->last_raw_freq = 0;
	sp->request_pending = false;
	sp->limits_dirty = false;
	sp->force_update = policy->driver->flags & FREQ_DRIVER_NEED_UPDATE_LIMITS;
	void (*func)(util_update_hook*, u64, unsigned int) = update_single_freq;
	if (cpumask_weight(&policy->cpus) > 1)
		func = update_shared;
	else if (policy->fast_switch_enabled && policy->driver->adjust_perf)
		func = update_single_perf;
	unsigned int cpu;
	for_each_cpu(cpu, &policy->cpus) {
		freq_cpu_state* cs = &cpu_states[cpu];
		*cs = freq_cpu_state{};
		cs->cpu = static_cast<int>(cpu);
		cs->sp = sp;
		(void)cpufreq_add_update_util_hook(static_cast<int>(cpu), &cs->hook, func);
	}
}

void sugov_stop(freq_policy_state* sp)
{
	unsigned int cpu;
	for_each_cpu(cpu, &sp->policy->cpus)
		cpufreq_remove_update_util_hook(static_cast<int>(cpu));
	synchronize_rcu();
}

void sugov_limits(freq_policy_state* sp)
{
	freq_policy* policy = sp->policy;
	if (!policy->fast_switch_enabled) {
		unsigned int f = clamp(policy->cur, policy->min, policy->max);
		if (f != policy->cur && policy->driver->target(policy, f) == 0)
			policy->cur = f;
	}
	smp_wmb();
	WRITE_ONCE(sp->limits_dirty, true);
}

void sugov_work(freq_policy_state* sp)
{
	unsigned long flags;
	spin_lock_irqsave(&sp->policy_lock, flags);
	unsigned int f = sp->target_freq;
	sp->request_pending = false;
	spin_unlock_irqrestore(&sp->policy_lock, flags);
	freq_policy* policy = sp->policy;
	if (policy->driver->target(policy, f) == 0)
		policy->cur = f;
}

ssize_t rate_limit_us_show(const freq_tunables* t, char* buf)
{
	return snprintf(buf, 32, "%u\n", t->rate_limit_us);
}

ssize_t rate_limit_us_store(freq_tunables* t, freq_policy_state* const* users, int nr_users, const char* buf,
			    size_t count)
{
	unsigned int us = 0;
	int err = kstrtouint(buf, 10, &us);
	if (err)
		return err;
	t->rate_limit_us = us;
	for (int i = 0; i < nr_users; i++)
		WRITE_ONCE(users[i]->change_delay_ns, static_cast<s64>(us) * 1000);
	return static_cast<ssize_t>(count);
}

} // namespace tarvo
