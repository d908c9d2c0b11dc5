// Which CPUs may exist, exist, run, and take work, and the walk that brings
// a CPU up: the controlling CPU runs the states up to "cpu:bringup", where
// it kicks the new CPU and waits for it to come alive; the new CPU runs its
// starting states with interrupts off and reports when its idle loop runs.
//
// Once the new CPU's idle loop runs, the controlling CPU walks the online
// states for it: the CPU's stopper and per-CPU threads start, its worker
// pools bind to it, RCU counts it, and it becomes active (takes tasks).
#include <asm/processor.h>
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>
#include <tarvo/stop_machine.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

namespace tarvo {

cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;

// The start-up driver's first bookkeeping: the CPU it runs on is all four.
void boot_cpu_init(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &__cpu_possible_mask);
	cpumask_set_cpu(cpu, &__cpu_present_mask);
	cpumask_set_cpu(cpu, &__cpu_online_mask);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	cpuhp_cpu_records_boot(cpu);
}

void cpu_online_mark(unsigned int cpu, bool online)
{
	if (online)
		set_bit(cpu, __cpu_online_mask.bits);
	else
		clear_bit(cpu, __cpu_online_mask.bits);
}

// --- Locks ---------------------------------------------------------------------------

// Readers hold CPUs where they are; the walk is the only writer.
static DECLARE_RWSEM(cpu_online_rwsem);
// One CPU moves at a time.
static DEFINE_MUTEX(cpu_updown_mutex);

void cpus_read_lock() { down_read(&cpu_online_rwsem); }
void cpus_read_unlock() { up_read(&cpu_online_rwsem); }
int cpus_read_trylock() { return down_read_trylock(&cpu_online_rwsem); }

// --- Per-CPU records -----------------------------------------------------------------

struct cpuhp_cpu_record {
	int state;
	int target;
	u32 ap_handshake; // cpuhp_sync_state
	completion up_done;
};

static cpuhp_cpu_record cpuhp_records[NR_CPUS];

int cpuhp_state_of(unsigned int cpu) { return cpu < NR_CPUS ? READ_ONCE(cpuhp_records[cpu].state) : CPUHP_OFFLINE; }

static void cpuhp_record_init(cpuhp_cpu_record* rec)
{
	rec->state = CPUHP_OFFLINE;
	rec->target = CPUHP_OFFLINE;
	rec->ap_handshake = SYNC_STATE_DEAD;
	init_completion(&rec->up_done);
}

void cpuhp_cpu_records_boot(unsigned int boot_cpu)
{
	for (cpuhp_cpu_record& rec : cpuhp_records)
		cpuhp_record_init(&rec);
	cpuhp_records[boot_cpu].state = CPUHP_ONLINE;
	cpuhp_records[boot_cpu].target = CPUHP_ONLINE;
	cpuhp_records[boot_cpu].ap_handshake = SYNC_STATE_ONLINE;
}

// --- The handshake -------------------------------------------------------------------

static u32 handshake_read(unsigned int cpu) { return __atomic_load_n(&cpuhp_records[cpu].ap_handshake, __ATOMIC_ACQUIRE); }

static bool handshake_swap(unsigned int cpu, u32 expected, u32 next)
{
	return __atomic_compare_exchange_n(&cpuhp_records[cpu].ap_handshake, &expected, next, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

// Waits up to 10 s for the word to read `expected` and turns it into
// `next`: spinning for the first millisecond, sleeping after that.
static bool cpuhp_wait_sync(unsigned int cpu, u32 expected, u32 next)
{
	unsigned long start = jiffies;
	unsigned long spins = 0;
	for (;;) {
		u32 now = handshake_read(cpu);
		if (now == expected) {
			if (handshake_swap(cpu, expected, next))
				return true;
			continue;
		}
		if (time_after(jiffies, start + 10 * HZ))
			return false;
		if (++spins < 1000)
			udelay(1);
		else
			msleep(1);
	}
}

void cpuhp_ap_report_alive()
{
	unsigned int cpu = smp_processor_id();
	__atomic_store_n(&cpuhp_records[cpu].ap_handshake, SYNC_STATE_ALIVE, __ATOMIC_RELEASE);
	while (handshake_read(cpu) != SYNC_STATE_SHOULD_ONLINE)
		cpu_relax();
}

// --- The steps -----------------------------------------------------------------------

// "cpu:kick_ap": the CPU may be started when it is dead, was kicked before
// or got stuck alive.
static int cpuhp_kick_ap_step(unsigned int cpu)
{
	for (;;) {
		u32 sync = handshake_read(cpu);
		if (sync != SYNC_STATE_DEAD && sync != SYNC_STATE_KICKED && sync != SYNC_STATE_ALIVE)
			return -EAGAIN;
		if (handshake_swap(cpu, sync, SYNC_STATE_KICKED))
			break;
	}
	return arch_cpuhp_kick_ap(cpu, idle_thread_get(cpu));
}

static int cpuhp_online_walk(unsigned int cpu, int target);

// "cpu:bringup": the CPU reports alive, is told to go on, and runs its
// starting states up to its idle loop.
static int cpuhp_bringup_step(unsigned int cpu)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	bool alive = cpuhp_wait_sync(cpu, SYNC_STATE_ALIVE, SYNC_STATE_SHOULD_ONLINE);
	arch_cpuhp_cleanup_kick_cpu(cpu);
	if (!alive) {
		pr_err("CPU%u failed to report alive state\n", cpu);
		return -EIO;
	}
	// Waiting, the controlling CPU serves the starting one (a counter
	// check needs both at once).
	unsigned long deadline = jiffies + 10 * HZ;
	while (!try_wait_for_completion(&rec->up_done)) {
		arch_cpuhp_bringup_poll(cpu);
		if (time_after(jiffies, deadline))
			break;
		cpu_relax();
	}
	if (!cpumask_test_cpu(cpu, cpu_online_mask) || handshake_read(cpu) != SYNC_STATE_ONLINE) {
		WARN_ON_ONCE(1);
		return -ECANCELED;
	}
	// The CPU runs: a failed online state leaves it online where it stopped.
	if (rec->target > CPUHP_AP_ONLINE_IDLE)
		(void)cpuhp_online_walk(cpu, rec->target);
	return 0;
}

static int rcu_prepare_step(unsigned int cpu)
{
	rcu_cpu_prepare(cpu);
	return 0;
}

static int hrtimers_prepare_step(unsigned int cpu) { return hrtimer_cpu_prepare(cpu); }
static int timers_prepare_step(unsigned int cpu) { return timer_cpu_prepare(cpu); }

// --- The online states ---------------------------------------------------------------

// "smpboot/threads:online": the per-CPU threads leave their park (the
// stopper, self-parking, was unparked when the idle loop started).
static int smpboot_threads_online_step(unsigned int cpu) { return smpboot_unpark_threads(cpu); }

static int workqueue_online_step(unsigned int cpu)
{
	workqueue_online_cpu(cpu);
	return 0;
}

static int rcu_online_step(unsigned int cpu)
{
	rcu_cpu_online(cpu);
	return 0;
}

// "sched:active": the CPU takes tasks.
static int sched_active_step(unsigned int cpu)
{
	sched_cpu_activate(cpu);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	return 0;
}

struct cpuhp_step {
	int state;
	const char* name;
	int (*startup)(unsigned int cpu);
};

// The controlling CPU's states, in ascending order (a step numbered below
// the state reached is skipped).
static const cpuhp_step bp_steps[] = {
	{ CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads },
	{ CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_step },
	{ CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", cpu_call_prepare_cpu },
	{ CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcu_prepare_step },
	{ CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare_step },
	{ CPUHP_BRINGUP_KICK_AP, "cpu:kick_ap", cpuhp_kick_ap_step },
	{ CPUHP_BRINGUP_CPU, "cpu:bringup", cpuhp_bringup_step },
};

// The states after the idle loop, in order, run for the CPU once it is
// online. None of them fails today.
static const cpuhp_step ap_online_steps[] = {
	{ CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_threads_online_step },
	{ CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_step },
	{ CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcu_online_step },
	{ CPUHP_AP_ACTIVE, "sched:active", sched_active_step },
};

static int cpuhp_online_walk(unsigned int cpu, int target)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	// Its stopper takes works from now on (stop-machine counts it).
	cpu_stopper_unpark(cpu);
	for (const cpuhp_step& step : ap_online_steps) {
		if (step.state <= rec->state || step.state > target)
			continue;
		int ret = step.startup(cpu);
		if (ret) {
			pr_warn("CPU %u UP state %s (%d) failed (%d)\n", cpu, step.name, step.state, ret);
			return ret;
		}
		WRITE_ONCE(rec->state, step.state);
	}
	if (target == CPUHP_ONLINE)
		WRITE_ONCE(rec->state, CPUHP_ONLINE);
	return 0;
}

void cpuhp_ap_starting(unsigned int cpu)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	int target = rec->target < CPUHP_AP_ONLINE ? rec->target : CPUHP_AP_ONLINE;
	rcu_cpu_starting_report(cpu);
	// "hrtimers:dying" going up: the CPU's timer queues start empty.
	(void)hrtimer_cpu_online_reset(cpu);
	WRITE_ONCE(rec->state, target);
}

void cpuhp_ap_idle_online()
{
	unsigned int cpu = smp_processor_id();
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	__atomic_store_n(&rec->ap_handshake, SYNC_STATE_ONLINE, __ATOMIC_RELEASE);
	WRITE_ONCE(rec->state, CPUHP_AP_ONLINE_IDLE);
	complete(&rec->up_done);
}

// The walk up to `target`: a failed step before the idle loop leaves the
// CPU where it started.
static int cpu_bring_up_locked(unsigned int cpu, int target)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	down_write(&cpu_online_rwsem);
	int ret = 0;
	if (!cpumask_test_cpu(cpu, cpu_present_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if (rec->state >= target)
		goto out;
	if (rec->state == CPUHP_OFFLINE && !idle_thread_get(cpu)) {
		ret = -ENOMEM;
		goto out;
	}
	rec->target = target;
	init_completion(&rec->up_done);
	for (const cpuhp_step& step : bp_steps) {
		if (step.state <= rec->state || step.state > target)
			continue;
		ret = step.startup(cpu);
		if (ret) {
			pr_warn("CPU %u UP state %s (%d) failed (%d)\n", cpu, step.name, step.state, ret);
			WRITE_ONCE(rec->state, CPUHP_OFFLINE);
			rec->target = CPUHP_OFFLINE;
			goto out;
		}
		if (READ_ONCE(rec->state) < step.state)
			WRITE_ONCE(rec->state, step.state);
		if (step.state == CPUHP_BRINGUP_CPU && READ_ONCE(rec->state) < CPUHP_AP_ONLINE_IDLE)
			WRITE_ONCE(rec->state, CPUHP_AP_ONLINE_IDLE);
	}
out:
	up_write(&cpu_online_rwsem);
	return ret;
}

int cpu_bring_up(unsigned int cpu, int target)
{
	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	MutexGuard guard(cpu_updown_mutex);
	return cpu_bring_up_locked(cpu, target);
}

void bringup_nonboot_cpus(unsigned int max_cpus)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (num_online_cpus() >= max_cpus)
			break;
		if (!cpumask_test_cpu(cpu, cpu_present_mask) || cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		(void)cpu_bring_up(cpu, CPUHP_ONLINE);
	}
	sched_init_smp();
}

} // namespace tarvo
