// CPU hot-plug: the walk of a CPU through its numbered states on the way
// up, the handshake with the CPU being started, and the lock that holds
// CPUs from coming and going.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// The states a CPU passes on its way up (the numbers are fixed).
enum cpuhp_state : int {
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_HRTIMERS_PREPARE = 40,
	CPUHP_SMPCFD_PREPARE = 42,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_TIMERS_PREPARE = 61,
	CPUHP_BRINGUP_KICK_AP = 85,
	CPUHP_BRINGUP_CPU = 86,
	CPUHP_AP_IDLE_DEAD = 87,
	CPUHP_AP_OFFLINE = 88,
	CPUHP_AP_ONLINE = 144,
	CPUHP_TEARDOWN_CPU = 145,
	CPUHP_AP_ONLINE_IDLE = 146,
	CPUHP_AP_SMPBOOT_THREADS = 150,
	CPUHP_AP_WORKQUEUE_ONLINE = 188,
	CPUHP_AP_RCUTREE_ONLINE = 190,
	CPUHP_AP_ACTIVE = 235,
	CPUHP_ONLINE = 236,
};

// The handshake word between the controlling CPU and the one it starts.
enum cpuhp_sync_state : u32 {
	SYNC_STATE_DEAD = 0,
	SYNC_STATE_KICKED = 1,
	SYNC_STATE_SHOULD_DIE = 2,
	SYNC_STATE_ALIVE = 3,
	SYNC_STATE_SHOULD_ONLINE = 4,
	SYNC_STATE_ONLINE = 5,
};

// The records at start-up: `boot_cpu` online, every other CPU offline.
void cpuhp_cpu_records_boot(unsigned int boot_cpu);

// Hold off CPUs coming and going.
void cpus_read_lock();
void cpus_read_unlock();
[[nodiscard]] int cpus_read_trylock();

// Brings `cpu` up to `target`; 0 or a negative error.
[[nodiscard]] int cpu_bring_up(unsigned int cpu, int target);
// Start-up: brings the present CPUs up, at most `max_cpus` in all.
void bringup_nonboot_cpus(unsigned int max_cpus);
// The state `cpu` has reached.
[[nodiscard]] int cpuhp_state_of(unsigned int cpu);

// Called on the CPU being started: it is alive (spins until told to go
// on), it runs its starting steps, and its idle loop is about to run.
void cpuhp_ap_report_alive();
void cpuhp_ap_starting(unsigned int cpu);
void cpuhp_ap_idle_online();
// Sets or clears `cpu` in the online mask.
void cpu_online_mark(unsigned int cpu, bool online);

// The architecture's side: start `cpu` running `idle`; clean up after.
[[nodiscard]] int arch_cpuhp_kick_ap(unsigned int cpu, task_struct* idle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
// Called over and over while the controlling CPU waits for `cpu` to reach
// its idle loop: serves what the starting CPU asks of it.
void arch_cpuhp_bringup_poll(unsigned int cpu);

// Each possible CPU's idle task, made at start-up before CPUs come up.
void idle_threads_init();
[[nodiscard]] task_struct* idle_thread_get(unsigned int cpu);

// The scheduler's side: `task` becomes the idle task of `cpu`.
void idle_task_init(task_struct* task, int cpu);

// The RCU side of a CPU coming up.
void rcu_cpu_prepare(unsigned int cpu);
void rcu_cpu_starting_report(unsigned int cpu);
void rcu_cpu_online(unsigned int cpu);

// The scheduler's side of a CPU becoming active: its run queue takes tasks.
void sched_cpu_activate(unsigned int cpu);
// After start-up's bring-up: the calling task may run on every possible CPU.
void sched_init_smp();

} // namespace tarvo
