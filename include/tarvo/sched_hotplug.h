// The scheduler's steps of CPU hot-plug, called by the state machine.
//
// Up: sched_starting_step on the incoming CPU, then sched_activate_step.
// Down: sched_deactivate_step (the CPU takes no new tasks and pushes the
// running ones away), sched_wait_empty_step on the CPU's hot-plug thread
// (until only it is left), sched_dying_step on a surviving CPU once the
// CPU has stopped, and idle_exit_mm from the dead CPU's idle task.
#pragma once

namespace tarvo {

int sched_starting_step(unsigned int cpu);
int sched_activate_step(unsigned int cpu);
// 0, or the error that refused the take-down (the CPU stays active).
int sched_deactivate_step(unsigned int cpu);
int sched_wait_empty_step(unsigned int cpu);
int sched_dying_step(unsigned int cpu);
void idle_exit_mm();

} // namespace tarvo
