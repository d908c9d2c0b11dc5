// What the cross-CPU call queue needs of the platform: the interrupts that
// wake a target. Host tests define them to play several CPUs; the
// scheduler's wake-list hooks (<tarvo/sched.h>) they define as well.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/irq_work.h>
#include <tarvo/llist.h>

namespace tarvo {

// The call-function interrupts (the platform's IPI senders).
void ipi_send_call_function_single(unsigned int cpu);
void ipi_send_call_function(const cpumask* mask);

} // namespace tarvo
