// Which CPUs may exist, exist, run, take work and are going away, and the
// walk that moves one CPU through the hot-plug state table.
//
// Going up, the controlling CPU runs the states up to "cpu:bringup", where
// it kicks the new CPU and waits for it to come alive; the new CPU runs its
// starting states with interrupts off and reports when its idle loop runs;
// then its hotplug thread "cpuhp/%u" walks the online states, one per
// wake-up. Going down the same thread walks the online states back to
// "cpu:teardown", whose teardown stops the CPU under stop-machine (it runs
// its dying states there), waits for it to report dead from its idle loop,
// and the controlling CPU walks the dead states down to "offline".
#include <asm/processor.h>
#include <tarvo/bug.h>
#include <tarvo/clockchips.h>
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/cpu_device.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/sched_hotplug.h>
#include <tarvo/delay.h>
#include <tarvo/device.h>
#include <tarvo/device_hotplug.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/smp.h>
#include <tarvo/smpboot.h>
#include <tarvo/stop_machine.h>
#include <tarvo/tick.h>
#include <tarvo/workqueue.h>

#include "cpuhp_internal.h"

namespace tarvo {

cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;
cpumask __cpu_dying_mask;
cpumask cpus_booted_once_mask;

bool cpuhp_tasks_frozen;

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

static void cpu_dying_mark(unsigned int cpu, bool dying)
{
	if (cpumask_test_cpu(cpu, &__cpu_dying_mask) == dying)
		return;
	if (dying)
		set_bit(cpu, __cpu_dying_mask.bits);
	else
		clear_bit(cpu, __cpu_dying_mask.bits);
}

// --- Locks ---------------------------------------------------------------------------

// Readers hold CPUs where they are; the walk is the only writer.
static DECLARE_RWSEM(cpu_online_rwsem);
// One CPU moves at a time; outside cpu_online_rwsem.
static DEFINE_MUTEX(cpu_updown_mutex);
int cpu_hotplug_block_count; // cpu_updown_mutex
bool cpu_offline_forbidden;  // cpu_updown_mutex

void cpus_read_lock() { down_read(&cpu_online_rwsem); }
void cpus_read_unlock() { up_read(&cpu_online_rwsem); }
int cpus_read_trylock() { return down_read_trylock(&cpu_online_rwsem); }
void cpuhp_write_lock() { down_write(&cpu_online_rwsem); }
void cpuhp_write_unlock() { up_write(&cpu_online_rwsem); }
void cpu_updown_begin() { mutex_lock(&cpu_updown_mutex); }
void cpu_updown_end() { mutex_unlock(&cpu_updown_mutex); }

// --- Per-CPU records -----------------------------------------------------------------

cpuhp_cpu_record cpuhp_records[NR_CPUS];

int cpuhp_state_of(unsigned int cpu) { return cpu < NR_CPUS ? READ_ONCE(cpuhp_records[cpu].state) : CPUHP_OFFLINE; }

static void cpuhp_record_init(cpuhp_cpu_record* rec)
{
	*rec = cpuhp_cpu_record{};
	rec->state = CPUHP_OFFLINE;
	rec->target = CPUHP_OFFLINE;
	rec->fail_at = -1;
	rec->ap_handshake = SYNC_STATE_DEAD;
	init_completion(&rec->up_done);
	init_completion(&rec->down_done);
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

void cpuhp_ap_report_gone() { __atomic_store_n(&cpuhp_records[smp_processor_id()].ap_handshake, SYNC_STATE_DEAD, __ATOMIC_RELEASE); }

// --- One step and a range of them ----------------------------------------------------

// Runs the instances of a multi-instance state in list order, stopping
// before *last when a slot is given. Without a slot a failure undoes the
// instances that had succeeded.
static int cpuhp_run_instances(unsigned int cpu, const cpuhp_state_entry* e, bool up, hlist_node** last)
{
	cpuhp_multi_fn fn = up ? e->startup_multi : e->teardown_multi;
	for (hlist_node* n = e->instances.first; n; n = n->next) {
		if (last && *last == n)
			break;
		int ret = fn(cpu, n);
		if (!ret)
			continue;
		if (last) {
			*last = n;
			return ret;
		}
		cpuhp_multi_fn undo = up ? e->teardown_multi : e->startup_multi;
		for (hlist_node* m = e->instances.first; undo && m != n; m = m->next)
			WARN_ON_ONCE(undo(cpu, m));
		return ret;
	}
	if (last)
		*last = nullptr;
	return 0;
}

int cpuhp_run_step(unsigned int cpu, int state, bool up, hlist_node* node, hlist_node** last)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (READ_ONCE(rec->fail_at) == state) {
		WRITE_ONCE(rec->fail_at, -1);
		return -EAGAIN;
	}
	const cpuhp_state_entry* e = &cpuhp_states[state];
	if (WARN_ON_ONCE(!cpuhp_step_has(e, up)))
		return 0;
	if (!e->multi_instance) {
		WARN_ON_ONCE(last && *last);
		return (up ? e->startup : e->teardown)(cpu);
	}
	if (node) {
		WARN_ON_ONCE(last && *last);
		return (up ? e->startup_multi : e->teardown_multi)(cpu, node);
	}
	return cpuhp_run_instances(cpu, e, up, last);
}

// The next state with a callback toward target, the record's state moved
// to it (up: the state entered; down: the state left).
static bool cpuhp_next_state(bool up, cpuhp_cpu_record* rec, int* next, int target)
{
	do {
		if (up) {
			if (rec->state >= target)
				return false;
			*next = ++rec->state;
		} else {
			if (rec->state <= target)
				return false;
			*next = rec->state--;
		}
	} while (!cpuhp_step_has(&cpuhp_states[*next], up));
	return true;
}

static int cpuhp_run_range(bool up, unsigned int cpu, cpuhp_cpu_record* rec, int target, bool nofail)
{
	int ret = 0;
	int state;
	while (cpuhp_next_state(up, rec, &state, target)) {
		int err = cpuhp_run_step(cpu, state, up, nullptr, nullptr);
		if (!err)
			continue;
		if (!nofail)
			return err;
		pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, up ? "UP" : "DOWN", cpuhp_states[state].name,
			state, err);
		ret = -1;
	}
	return ret;
}

// --- Walks ---------------------------------------------------------------------------

static void cpuhp_direction_set(unsigned int cpu, cpuhp_cpu_record* rec, bool up)
{
	rec->going_up = up;
	cpu_dying_mark(cpu, !up);
}

// Starts a walk to target; the state it starts from.
static int cpuhp_begin_walk(unsigned int cpu, cpuhp_cpu_record* rec, int target)
{
	int prev = rec->state;
	rec->target = target;
	rec->rolling_back = false;
	rec->single_call = false;
	rec->failed_node = nullptr;
	cpuhp_direction_set(cpu, rec, prev < target);
	return prev;
}

// Turns a failed walk around, back to `prev`. A half-done multi-instance
// step stays where it is: it is undone first.
static void cpuhp_undo_walk(unsigned int cpu, cpuhp_cpu_record* rec, int prev)
{
	rec->target = prev;
	if (rec->rolling_back)
		return;
	rec->rolling_back = true;
	if (!rec->failed_node)
		rec->state += rec->going_up ? -1 : 1;
	cpuhp_direction_set(cpu, rec, !rec->going_up);
}

// Hands the record to the CPU's hotplug thread and waits until it is done.
static void cpuhp_kick_thread(cpuhp_cpu_record* rec)
{
	if (!rec->single_call && rec->state == rec->target)
		return;
	rec->result = 0;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(rec->run_pending, true);
	(void)wake_up_process(rec->thread);
	wait_for_completion(rec->going_up ? &rec->up_done : &rec->down_done);
}

// The CPU's own states to target; a failure is undone by the CPU's thread
// before it is returned.
static int cpuhp_kick_ap_walk(unsigned int cpu, cpuhp_cpu_record* rec, int target)
{
	int prev = cpuhp_begin_walk(cpu, rec, target);
	cpuhp_kick_thread(rec);
	int ret = rec->result;
	if (ret) {
		cpuhp_undo_walk(cpu, rec, prev);
		cpuhp_kick_thread(rec);
	}
	return ret;
}

// --- The hotplug thread --------------------------------------------------------------

static int cpuhp_thread_should_run(unsigned int cpu) { return READ_ONCE(cpuhp_records[cpu].run_pending); }

// One state per wake-up; the thread re-arms itself until the target.
static void cpuhp_thread_fn(unsigned int cpu)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (WARN_ON_ONCE(!READ_ONCE(rec->run_pending)))
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	bool up = rec->going_up;
	int state;
	if (rec->single_call) {
		state = rec->call_state;
		WRITE_ONCE(rec->run_pending, false);
	} else if (!cpuhp_next_state(up, rec, &state, rec->target)) {
		WRITE_ONCE(rec->run_pending, false);
		goto end;
	}
	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		rec->result = cpuhp_run_step(cpu, state, up, rec->call_node, &rec->failed_node);
		local_irq_enable();
		WARN_ON_ONCE(rec->result);
	} else {
		rec->result = cpuhp_run_step(cpu, state, up, rec->call_node, &rec->failed_node);
	}
	if (rec->result) {
		WARN_ON_ONCE(rec->rolling_back);
		WRITE_ONCE(rec->run_pending, false);
	}
end:
	if (!READ_ONCE(rec->run_pending))
		complete(up ? &rec->up_done : &rec->down_done);
}

static task_struct** cpuhp_thread_slot(unsigned int cpu) { return &cpuhp_records[cpu].thread; }

static smp_hotplug_thread cpuhp_threads = {
	.thread_slot = cpuhp_thread_slot,
	.list = {},
	.thread_should_run = cpuhp_thread_should_run,
	.thread_fn = cpuhp_thread_fn,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

// Before any other CPU comes up: every CPU gets its thread when it is
// prepared; the boot CPU's runs from now on.
static void cpuhp_threads_start()
{
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(cpuhp_records[smp_processor_id()].thread);
}

// A single state's callback for one CPU, run by the CPU's thread.
static int cpuhp_ap_single_call(unsigned int cpu, int state, bool up, hlist_node* node)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (!cpumask_test_cpu(cpu, cpu_online_mask))
		return 0;
	if (!rec->thread)
		return cpuhp_run_step(cpu, state, up, node, nullptr);
	rec->rolling_back = false;
	rec->failed_node = nullptr;
	rec->call_node = node;
	rec->going_up = up;
	rec->call_state = state;
	rec->single_call = true;
	cpuhp_kick_thread(rec);
	int ret = rec->result;
	// A multi-instance step that failed half-way is undone.
	if (ret && rec->failed_node) {
		rec->rolling_back = true;
		rec->going_up = !up;
		cpuhp_kick_thread(rec);
	}
	rec->call_node = nullptr;
	rec->failed_node = nullptr;
	return ret;
}

int cpuhp_call_one_cpu(unsigned int cpu, int state, bool up, hlist_node* node)
{
	if (cpuhp_is_ap_state(state))
		return cpuhp_ap_single_call(cpu, state, up, node);
	return cpuhp_run_step(cpu, state, up, node, nullptr);
}

// --- The core's steps ----------------------------------------------------------------

// "cpu:kick_ap": the CPU may be started when it is dead, was kicked before
// or got stuck alive.
int cpuhp_kick_ap_step(unsigned int cpu)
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

// "cpu:bringup": the CPU reports alive, is told to go on, runs its
// starting states up to its idle loop; then its thread walks the rest.
int cpuhp_bringup_step(unsigned int cpu)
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
	if (WARN_ON_ONCE(!cpumask_test_cpu(cpu, cpu_online_mask)))
		return -ECANCELED;
	kthread_unpark(rec->thread);
	// A thread the SMT policy holds off was started only so that the
	// processor sets it up: the failure takes it down again.
	if (!cpu_smt_may_boot(cpu))
		return -ECANCELED;
	if (rec->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap_walk(cpu, rec, rec->target);
}

// On the CPU going down, every other CPU held: it leaves the online set,
// hands its interrupts away and runs its dying states.
static int cpuhp_dying_cpu_work(void*)
{
	unsigned int cpu = smp_processor_id();
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (int err = arch_cpu_disable())
		return err;
	WARN_ON(rec->state != CPUHP_AP_ONLINE);
	int target = rec->target > CPUHP_AP_OFFLINE ? rec->target : CPUHP_AP_OFFLINE;
	(void)cpuhp_run_range(false, cpu, rec, target, true);
	cpu_stopper_park(cpu);
	return 0;
}

// "cpu:teardown": stops the CPU and waits until it is dead.
int cpuhp_stop_cpu(unsigned int cpu)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	(void)kthread_park(rec->thread);
	int err = stop_machine_run(cpuhp_dying_cpu_work, nullptr, cpumask_of_cpu(cpu));
	if (err) {
		// The rollback needs the thread.
		kthread_unpark(rec->thread);
		return err;
	}
	BUG_ON(cpumask_test_cpu(cpu, cpu_online_mask));
	wait_for_completion(&rec->down_done);
	BUG_ON(READ_ONCE(rec->state) != CPUHP_AP_IDLE_DEAD);
	// A broadcast timer bound to the dead CPU comes here.
	bc_pull_from_dead_cpu(cpu);

	u32 sync = handshake_read(cpu);
	while (sync != SYNC_STATE_DEAD && !handshake_swap(cpu, sync, SYNC_STATE_SHOULD_DIE))
		sync = handshake_read(cpu);
	if (sync == SYNC_STATE_DEAD || cpuhp_wait_sync(cpu, SYNC_STATE_DEAD, SYNC_STATE_DEAD))
		arch_cpuhp_cleanup_dead_cpu(cpu);
	else
		pr_err("CPU%u failed to report dead state\n", cpu);

	tick_dead_cpu_cleanup(cpu);
	rcu_adopt_dead_cpu_cbs(cpu);
	return 0;
}

// --- The CPU's side ------------------------------------------------------------------

void cpuhp_ap_starting(unsigned int cpu)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	int target = rec->target < CPUHP_AP_ONLINE ? rec->target : CPUHP_AP_ONLINE;
	rcu_cpu_starting_report(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	(void)cpuhp_run_range(true, cpu, rec, target, true);
}

void cpuhp_ap_idle_online()
{
	unsigned int cpu = smp_processor_id();
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	__atomic_store_n(&rec->ap_handshake, SYNC_STATE_ONLINE, __ATOMIC_RELEASE);
	// Its stopper takes works from now on (stop-machine counts it).
	cpu_stopper_unpark(cpu);
	WRITE_ONCE(rec->state, CPUHP_AP_ONLINE_IDLE);
	complete(&rec->up_done);
}

static void cpuhp_complete_down(void* arg) { complete(&static_cast<cpuhp_cpu_record*>(arg)->down_done); }

// From the idle loop of a CPU that went offline: nothing may be signalled
// from here once RCU no longer watches it, so another CPU completes the
// wait.
void cpuhp_ap_idle_dead()
{
	unsigned int cpu = smp_processor_id();
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	BUG_ON(READ_ONCE(rec->state) != CPUHP_AP_OFFLINE);
	tick_assert_duty_released();
	rcu_cpu_dead_report(cpu);
	WRITE_ONCE(rec->state, CPUHP_AP_IDLE_DEAD);
	(void)smp_call_function_single(static_cast<int>(cpumask_first(cpu_online_mask)), cpuhp_complete_down, rec, 0);
}

[[noreturn]] void cpu_idle_dead()
{
	idle_exit_mm();
	cpuhp_ap_idle_dead();
	arch_cpu_idle_dead();
}

// --- Moving one CPU ------------------------------------------------------------------

// The walk up to `target` (caller holds cpu_updown_mutex). A failure
// takes the CPU back to where it started.
int cpu_bring_up_locked(unsigned int cpu, bool tasks_frozen, int target)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	cpuhp_write_lock();
	int ret = 0;
	int prev;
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
	cpuhp_tasks_frozen = tasks_frozen;
	prev = cpuhp_begin_walk(cpu, rec, target);
	// Parked part-way above "cpu:bringup": its thread goes on.
	if (rec->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_walk(cpu, rec, target);
		if (ret)
			goto out;
	}
	ret = cpuhp_run_range(true, cpu, rec, target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU, false);
	if (ret) {
		cpuhp_undo_walk(cpu, rec, prev);
		WARN_ON(cpuhp_run_range(false, cpu, rec, prev, false));
	}
out:
	cpuhp_write_unlock();
	return ret;
}

int cpu_bring_up(unsigned int cpu, int target)
{
	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	MutexGuard guard(cpu_updown_mutex);
	if (cpu_hotplug_block_count)
		return -EBUSY;
	if (!cpu_smt_may_boot(cpu))
		return -EPERM;
	return cpu_bring_up_locked(cpu, false, target);
}

// The walk down to `target`, on a CPU other than the one going. A failed
// teardown brings the CPU back up to where it was.
int cpu_take_down_locked(unsigned int cpu, bool tasks_frozen, int target)
{
	cpuhp_cpu_record* rec = &cpuhp_records[cpu];
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpumask_test_cpu(cpu, cpu_present_mask))
		return -EINVAL;
	cpuhp_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	int prev = cpuhp_begin_walk(cpu, rec, target);
	int ret = 0;
	if (rec->state > CPUHP_TEARDOWN_CPU) {
		ret = cpuhp_kick_ap_walk(cpu, rec, target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU);
		// Either an error or the caller's target lies in the CPU's own range.
		if (ret || rec->state > CPUHP_TEARDOWN_CPU)
			goto out;
		rec->target = target;
	}
	{
		int here = rec->state;
		ret = cpuhp_run_range(false, cpu, rec, target, false);
		if (ret) {
			cpuhp_undo_walk(cpu, rec, here);
			if (rec->state < here)
				WARN_ON(cpuhp_run_range(true, cpu, rec, here, false));
		}
	}
	if (ret && rec->state < prev) {
		if (rec->state == CPUHP_TEARDOWN_CPU) {
			// The CPU still runs: its thread brings its states back.
			cpuhp_undo_walk(cpu, rec, prev);
			cpuhp_kick_thread(rec);
		} else {
			WARN(1, "DEAD callback error for CPU%d", cpu);
		}
	}
out:
	cpuhp_write_unlock();
	return ret;
}

struct take_down_request {
	unsigned int cpu;
	int target;
};

static long take_down_on_other_cpu(void* arg)
{
	auto* req = static_cast<take_down_request*>(arg);
	return cpu_take_down_locked(req->cpu, false, req->target);
}

int cpu_take_down_elsewhere(unsigned int cpu, int target)
{
	if (cpu_offline_forbidden)
		return -EOPNOTSUPP;
	if (cpu_hotplug_block_count)
		return -EBUSY;
	const cpumask* hk = housekeeping_cpumask(HK_TYPE_DOMAIN);
	unsigned int other;
	for_each_cpu(other, cpu_online_mask) {
		if (other == cpu || !cpumask_test_cpu(other, hk))
			continue;
		take_down_request req = { cpu, target };
		return static_cast<int>(work_on_cpu(static_cast<int>(other), take_down_on_other_cpu, &req));
	}
	return -EBUSY;
}

int cpu_take_down(unsigned int cpu, int target)
{
	MutexGuard guard(cpu_updown_mutex);
	return cpu_take_down_elsewhere(cpu, target);
}

// --- The CPU devices and power transitions -------------------------------------------

int cpu_device_online_op(device* dev) { return cpu_bring_up(dev->id, CPUHP_ONLINE); }

int cpu_device_offline_op(device* dev) { return cpu_take_down(dev->id, CPUHP_OFFLINE); }

// Through the device model, so that the device's state and events follow.
static int cpu_device_set(unsigned int cpu, bool online)
{
	device* dev = get_cpu_device(cpu);
	if (!dev)
		return -ENODEV;
	lock_device_hotplug();
	int ret = online ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret;
}

int add_cpu(unsigned int cpu) { return cpu_device_set(cpu, true); }
int remove_cpu(unsigned int cpu) { return cpu_device_set(cpu, false); }

void cpu_hotplug_disable()
{
	MutexGuard guard(cpu_updown_mutex);
	cpu_hotplug_block_count++;
}

void cpu_hotplug_enable()
{
	MutexGuard guard(cpu_updown_mutex);
	if (WARN_ONCE(!cpu_hotplug_block_count, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_block_count--;
}

void cpu_offline_forbid()
{
	MutexGuard guard(cpu_updown_mutex);
	cpu_offline_forbidden = true;
}

void bringup_nonboot_cpus(unsigned int max_cpus)
{
	cpuhp_threads_start();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (num_online_cpus() >= max_cpus)
			break;
		if (!cpumask_test_cpu(cpu, cpu_present_mask) || cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		if (cpu_bring_up(cpu, CPUHP_ONLINE))
			continue;
		// The CPU devices exist already: this one is online now.
		if (device* dev = get_cpu_device(cpu))
			dev->offline = false;
	}
	sched_init_smp();
}

} // namespace tarvo
