// Tasks-trace RCU: read-side sections that may sleep, marked in the
// reader's own task record. A grace period waits until every task that
// might be inside a section has left it.
//
// trace_rcu_special: byte 0 is set while the task sits on a CPU's blocked
// list; byte 1 (qs_needed) bit 0 asks the reader to report when it leaves,
// bit 1 says the task was examined in this grace period.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>

namespace tarvo {

constexpr u32 TRC_BLOCKED_MASK = 0xff;
constexpr unsigned int TRC_NEED_QS_SHIFT = 8;
constexpr u8 TRC_NEED_QS = 1;	      // report on leaving the section
constexpr u8 TRC_NEED_QS_CHECKED = 2; // examined in this grace period
constexpr int TRC_DEPTH_LEAVING = static_cast<int>(0x80000000u);

[[nodiscard]] inline u8 trc_need_qs(const task_struct* t)
{
	return static_cast<u8>(__atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED) >> TRC_NEED_QS_SHIFT);
}

void rcu_read_unlock_trace_special(task_struct* t);

inline void rcu_read_lock_trace()
{
	task_struct* t = get_current();
	WRITE_ONCE(t->trace_rcu_depth, READ_ONCE(t->trace_rcu_depth) + 1);
	barrier(); // the section's accesses stay after the count
}

inline void rcu_read_unlock_trace()
{
	task_struct* t = get_current();
	int depth = READ_ONCE(t->trace_rcu_depth) - 1;
	barrier();
	if (depth == 0 && __atomic_load_n(&t->trace_rcu_special, __ATOMIC_RELAXED)) {
		WRITE_ONCE(t->trace_rcu_depth, TRC_DEPTH_LEAVING);
		barrier();
		rcu_read_unlock_trace_special(t);
		return;
	}
	WRITE_ONCE(t->trace_rcu_depth, depth);
}

void call_rcu_tasks_trace(rcu_callback* head, rcu_callback_t func);
void synchronize_rcu_tasks_trace();
void rcu_barrier_tasks_trace();
[[nodiscard]] task_struct* get_rcu_tasks_trace_gp_kthread();
void rcu_tasks_trace_get_gp_data(int* flags, unsigned long* gp_seq);
void show_rcu_tasks_trace_gp_kthread();
void rcu_tasks_trace_torture_stats_print(const char* tt, const char* tf);

// Hooks: every context switch and softirq pass (the per-task check), fork
// (a fresh record) and exit (the task must not stay a reader).
void rcu_trace_task_check(task_struct* t);
void rcu_trace_task_fork(task_struct* t);
void rcu_trace_task_exit(task_struct* t);
// Start-up with the core RCU records.
void rcu_tasks_trace_start_up();

} // namespace tarvo
