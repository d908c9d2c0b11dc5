// Frequency hints from the scheduler and the governor that turns a CPU's
// utilisation into a frequency: 25% headroom, a per-policy rate limit and
// an I/O-wait boost. The frequency layer supplies the policies and their
// drivers; the scheduler supplies utilisation through `freq_util_source`.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

// Hook flags: a task woke after waiting for I/O.
constexpr unsigned int UTIL_UPDATE_IOWAIT = 0x1;

struct util_update_hook {
	void (*func)(util_update_hook* hook, u64 time, unsigned int flags);
};

// One hook per CPU, called under that CPU's run-queue lock. Adding refuses
// (with a warning) a missing hook or function, or a CPU that has one.
[[nodiscard]] int cpufreq_add_update_util_hook(int cpu, util_update_hook* hook,
					       void (*func)(util_update_hook* hook, u64 time, unsigned int flags));
// The caller waits for an RCU grace period before freeing the hook.
void cpufreq_remove_update_util_hook(int cpu);
// The scheduler's report that the CPU's utilisation may have changed.
void cpufreq_update_util(int cpu, u64 time, unsigned int flags);

struct freq_policy;

// Driver flag: wants a request on every limit change, even an equal one.
constexpr unsigned int FREQ_DRIVER_NEED_UPDATE_LIMITS = 0x1;

struct freq_driver_ops {
	unsigned int flags;
	bool fast_switch_possible;
	// Fast switch: set the frequency now, from the hook; returns it.
	unsigned int (*fast_switch)(freq_policy* policy, unsigned int freq);
	// Direct performance control (or null).
	void (*adjust_perf)(int cpu, unsigned long min_perf, unsigned long target_perf, unsigned long capacity);
	// The lowest frequency the driver can set at or above freq, within limits.
	unsigned int (*resolve_freq)(freq_policy* policy, unsigned int freq);
	// Slow switch, from the governor's worker.
	int (*target)(freq_policy* policy, unsigned int freq);
};

struct freq_policy {
	cpumask cpus;
	unsigned int min, max, cur; // kHz
	unsigned int transition_delay_us;
	bool fast_switch_enabled;
	bool dvfs_possible_from_any_cpu;
	const freq_driver_ops* driver;
	void* governor_data;
};

// What the scheduler and the architecture tell the governor.
struct freq_util_source {
	// The CPU's boosted fair utilisation, and the effective utilisation of
	// all classes with its floor (min) and ceiling (max) for that input.
	unsigned long (*fair_util)(int cpu);
	unsigned long (*effective_util)(int cpu, unsigned long fair, unsigned long* min, unsigned long* max);
	unsigned long (*dl_bandwidth)(int cpu);
	unsigned long (*capacity)(int cpu);
	bool (*freq_invariant)();
};

struct freq_tunables {
	unsigned int rate_limit_us;
	int users;
};

struct freq_policy_state {
	freq_policy* policy;
	freq_tunables* tunables;
	const freq_util_source* source;
	spinlock_t policy_lock;
	u64 last_change_time;
	s64 change_delay_ns;
	unsigned int target_freq;
	unsigned int last_raw_freq;
	bool request_pending;
	bool limits_dirty;
	bool force_update;
	bool single_cpu_perf; // the callback chosen at start
	// A slow-switch request for the worker: set when one is queued.
	void (*queue_request)(freq_policy_state* sp);
};

struct freq_cpu_state {
	util_update_hook hook;
	freq_policy_state* sp;
	int cpu;
	bool boost_pending;
	unsigned int io_boost;
	u64 last_hook_time;
	unsigned long demand;
	unsigned long dl_floor;
};

// Governor operations on a policy whose state the caller provides (the
// frequency layer allocates it with the policy); cpu_states is indexed by
// CPU number.
void sugov_start(freq_policy_state* sp, freq_cpu_state* cpu_states);
void sugov_stop(freq_policy_state* sp);
void sugov_limits(freq_policy_state* sp);
// The worker's half of a slow switch.
void sugov_work(freq_policy_state* sp);
// The "rate_limit_us" file of a tunables set.
[[nodiscard]] ssize_t rate_limit_us_show(const freq_tunables* t, char* buf);
[[nodiscard]] ssize_t rate_limit_us_store(freq_tunables* t, freq_policy_state* const* users, int nr_users,
					  const char* buf, size_t count);

} // namespace tarvo
