// CPU hot-plug: the walk of a CPU through its numbered states on the way
// up, the handshake with the CPU being started, and the lock that holds
// CPUs from coming and going.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct hlist_node;

// The states a CPU passes on its way up and back down (the numbers are
// fixed). Up to CPUHP_BRINGUP_CPU they run on a controlling CPU; above it
// on the CPU itself, CPUHP_AP_IDLE_DEAD..CPUHP_AP_ONLINE - 1 with
// interrupts off (they may not fail). Subsystems without a fixed number
// take one of the two dynamic ranges.
enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_PERF_X86_PREPARE = 3,
	CPUHP_X86_HPET_DEAD = 7,
	CPUHP_X86_MCE_DEAD = 8,
	CPUHP_VIRT_NET_DEAD = 9,
	CPUHP_SLUB_DEAD = 11,
	CPUHP_MM_WRITEBACK_DEAD = 13,
	CPUHP_MM_VMSTAT_DEAD = 14,
	CPUHP_SOFTIRQ_DEAD = 15,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 21,
	CPUHP_BIO_DEAD = 22,
	CPUHP_ACPI_CPUDRV_DEAD = 23,
	CPUHP_BLK_MQ_DEAD = 25,
	CPUHP_FS_BUFF_DEAD = 26,
	CPUHP_PRINTK_DEAD = 27,
	CPUHP_PERCPU_CNT_DEAD = 29,
	CPUHP_RADIX_DEAD = 30,
	CPUHP_PAGE_ALLOC = 31,
	CPUHP_NET_DEV_DEAD = 32,
	CPUHP_IOMMU_IOVA_DEAD = 34,
	CPUHP_RANDOM_PREPARE = 37,
	CPUHP_WORKQUEUE_PREP = 38,
	CPUHP_HRTIMERS_PREPARE = 40,
	CPUHP_X2APIC_PREPARE = 41,
	CPUHP_SMPCFD_PREPARE = 42,
	CPUHP_RELAY_PREPARE = 43,
	CPUHP_RCUTREE_PREP = 45,
	CPUHP_XEN_PREPARE = 49,
	CPUHP_XEN_EVTCHN_PREPARE = 50,
	CPUHP_TOPOLOGY_PREPARE = 53,
	CPUHP_TIMERS_PREPARE = 61,
	CPUHP_BP_PREPARE_DYN = 64,
	CPUHP_BP_PREPARE_DYN_END = 84,
	CPUHP_BRINGUP_KICK_AP = 85,
	CPUHP_BRINGUP_CPU = 86,
	CPUHP_AP_IDLE_DEAD = 87,
	CPUHP_AP_OFFLINE = 88,
	CPUHP_AP_CACHECTRL_STARTING = 89,
	CPUHP_AP_SCHED_STARTING = 90,
	CPUHP_AP_RCUTREE_DYING = 91,
	CPUHP_AP_PERF_X86_STARTING = 106,
	CPUHP_AP_PERF_X86_AMD_IBS_STARTING = 107,
	CPUHP_AP_HYPERV_TIMER_STARTING = 132,
	CPUHP_AP_SMPCFD_DYING = 139,
	CPUHP_AP_HRTIMERS_DYING = 140,
	CPUHP_AP_TICK_DYING = 141,
	CPUHP_AP_ONLINE = 144,
	CPUHP_TEARDOWN_CPU = 145,
	CPUHP_AP_ONLINE_IDLE = 146,
	CPUHP_AP_HYPERV_ONLINE = 147,
	CPUHP_AP_SCHED_WAIT_EMPTY = 149,
	CPUHP_AP_SMPBOOT_THREADS = 150,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 151,
	CPUHP_AP_BLK_MQ_ONLINE = 152,
	CPUHP_AP_X86_INTEL_EPB_ONLINE = 154,
	CPUHP_AP_PERF_ONLINE = 155,
	CPUHP_AP_PERF_X86_ONLINE = 156,
	CPUHP_AP_PERF_X86_UNCORE_ONLINE = 157,
	CPUHP_AP_WATCHDOG_ONLINE = 187,
	CPUHP_AP_WORKQUEUE_ONLINE = 188,
	CPUHP_AP_RANDOM_ONLINE = 189,
	CPUHP_AP_RCUTREE_ONLINE = 190,
	CPUHP_AP_BASE_CACHEINFO_ONLINE = 191,
	CPUHP_AP_ONLINE_DYN = 192,
	CPUHP_AP_ONLINE_DYN_END = 232,
	CPUHP_AP_X86_HPET_ONLINE = 233,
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

// Registering a subsystem's callbacks for a state. A callback takes the
// CPU (and, for a multi-instance state, one instance) and returns 0 or a
// negative error. `invoke` runs the start-up now on every present CPU
// that is past the state (a failure undoes it and the registration).
// CPUHP_BP_PREPARE_DYN and CPUHP_AP_ONLINE_DYN ask for a free slot of
// their range, and the slot's number is returned; otherwise 0. Errors:
// -EINVAL, -EBUSY (slot taken), -ENOSPC (range full), or the first
// start-up error. The _cpuslocked forms need cpus_read_lock() held.
using cpuhp_single_fn = int (*)(unsigned int cpu);
using cpuhp_multi_fn = int (*)(unsigned int cpu, hlist_node* node);

[[nodiscard]] int __cpuhp_setup_state(int state, const char* name, bool invoke, cpuhp_single_fn startup,
				      cpuhp_single_fn teardown);
[[nodiscard]] int __cpuhp_setup_state_cpuslocked(int state, const char* name, bool invoke,
						 cpuhp_single_fn startup, cpuhp_single_fn teardown);
// A multi-instance state: the callbacks run once per added instance.
[[nodiscard]] int __cpuhp_setup_state_multi(int state, const char* name, bool invoke, cpuhp_multi_fn startup,
					    cpuhp_multi_fn teardown);
void __cpuhp_remove_state(int state, bool invoke);
void __cpuhp_remove_state_cpuslocked(int state, bool invoke);
[[nodiscard]] int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke);
[[nodiscard]] int cpuhp_add_instance_cpuslocked(int state, hlist_node* node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke);

// Taking a CPU down to `target`: the walk runs on another CPU (never on
// the one going). The _elsewhere form needs cpu_updown_begin() held.
// add_cpu/remove_cpu go through the CPU's device so that its state and
// events stay right.
[[nodiscard]] int cpu_take_down_elsewhere(unsigned int cpu, int target);
[[nodiscard]] int cpu_take_down(unsigned int cpu, int target);
[[nodiscard]] int add_cpu(unsigned int cpu);
[[nodiscard]] int remove_cpu(unsigned int cpu);
// The CPU device's online and offline operations.
struct device;
[[nodiscard]] int cpu_device_online_op(device* dev);
[[nodiscard]] int cpu_device_offline_op(device* dev);
// Whether the architecture lets `cpu` go offline.
[[nodiscard]] bool cpu_hotpluggable_rule(unsigned int cpu);

// The hot-plug files: every named state ("%3d: %s" lines), and one CPU's
// target and injected failure (-1: none). Writing a target moves the CPU
// (only "offline" and "online" are accepted); writing a failure makes
// that state's next callback fail once with -EAGAIN.
[[nodiscard]] ssize_t cpuhp_states_show(char* buf);
[[nodiscard]] int cpuhp_target_of(unsigned int cpu);
[[nodiscard]] int cpuhp_fail_of(unsigned int cpu);
[[nodiscard]] int cpuhp_target_write(unsigned int cpu, int target);
[[nodiscard]] int cpuhp_fail_write(unsigned int cpu, int fail);

// Requests to move CPUs are refused while disabled (nesting; each disable
// needs its enable). A platform that cannot take CPUs offline forbids it
// once.
void cpu_hotplug_disable();
void cpu_hotplug_enable();
void cpu_offline_forbid();

// Power transitions. Before suspend every CPU but the primary (-1: the
// first online one that keeps the timers) goes down, and hot-plug is
// blocked even when that fails; the thaw brings them back and unblocks.
// Before reboot or power-off every other CPU goes down for good. After
// hibernation the CPU the image was saved on must run.
[[nodiscard]] int cpu_freeze_others(int primary);
void cpu_thaw_others();
void cpu_shutdown_others(unsigned int primary);
[[nodiscard]] int cpu_hibernate_up(unsigned int cpu);

// True while the walk runs for suspend or resume (tasks are frozen).
extern bool cpuhp_tasks_frozen;

// The records at start-up: `boot_cpu` online, every other CPU offline.
void cpuhp_cpu_records_boot(unsigned int boot_cpu);

// Hold off CPUs coming and going.
void cpus_read_lock();
void cpus_read_unlock();
[[nodiscard]] int cpus_read_trylock();
// The write side: only the walk takes it.
void cpuhp_write_lock();
void cpuhp_write_unlock();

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
// From the idle loop of a CPU that went offline: reports it dead and parks
// it for good.
[[noreturn]] void cpu_idle_dead();
void cpuhp_ap_idle_dead();
// The CPU's last word before it parks: it is gone.
void cpuhp_ap_report_gone();
// Sets or clears `cpu` in the online mask.
void cpu_online_mark(unsigned int cpu, bool online);

// The architecture's side: start `cpu` running `idle`; clean up after.
[[nodiscard]] int arch_cpuhp_kick_ap(unsigned int cpu, task_struct* idle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
// Called over and over while the controlling CPU waits for `cpu` to reach
// its idle loop: serves what the starting CPU asks of it.
void arch_cpuhp_bringup_poll(unsigned int cpu);
// On the CPU going down, interrupts off: it leaves the online set and its
// sibling maps and hands its interrupts away; 0 or why it cannot go.
[[nodiscard]] int arch_cpu_disable();
// The dead CPU's park, for good (until it is started again).
[[noreturn]] void arch_cpu_idle_dead();
// On the controlling CPU once `cpu` is dead.
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);

// Each possible CPU's idle task, made at start-up before CPUs come up.
void idle_threads_init();
[[nodiscard]] task_struct* idle_thread_get(unsigned int cpu);

// The scheduler's side: `task` becomes the idle task of `cpu`.
void idle_task_init(task_struct* task, int cpu);

// The RCU side of a CPU coming up.
void rcu_cpu_prepare(unsigned int cpu);
void rcu_cpu_starting_report(unsigned int cpu);
void rcu_cpu_online(unsigned int cpu);

// After start-up's bring-up: the calling task may run on every possible CPU.
void sched_init_smp();

} // namespace tarvo
