// What the time core asks of the interrupt core, as the host tests play
// it: softirqs are recorded as raised (the tests run the handlers
// themselves), and the hard-interrupt flag is the tests' to set.
#include "time_fakes.h"

#include <tarvo/capability.h>
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/interrupt.h>
#include <tarvo/kthread.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/irq.h>

namespace tarvo_time_fakes {

unsigned int raised_softirqs;
tarvo::softirq_handler_t softirq_handlers[tarvo::NR_SOFTIRQS];
bool hardirq;

} // namespace tarvo_time_fakes

namespace tarvo {

void softirq_register_handler(unsigned int index, softirq_handler_t handler)
{
	tarvo_time_fakes::softirq_handlers[index] = handler;
}

void softirq_raise_irqoff(unsigned int index) { tarvo_time_fakes::raised_softirqs |= 1U << index; }

void raise_softirq_irqsave(unsigned int index) { tarvo_time_fakes::raised_softirqs |= 1U << index; }

bool in_hardirq() { return tarvo_time_fakes::hardirq; }

// No scheduler runs on the host: nothing to average.
void loadavg_update_global() {}

// Every host CPU takes work (the platform's online set).
cpumask __cpu_active_mask = __cpu_online_mask;

} // namespace tarvo

namespace tarvo_time_fakes {

tarvo::timespec64 persistent_time;
int persistent_write_result = -19; // -ENODEV: no persistent clock

} // namespace tarvo_time_fakes

namespace tarvo {

bool irq_can_set_affinity(unsigned int) { return true; }
int irq_set_affinity(unsigned int, const cpumask*) { return 0; }

void persistent_clock_read(timespec64* ts) { *ts = tarvo_time_fakes::persistent_time; }
int persistent_clock_write(const timespec64*) { return tarvo_time_fakes::persistent_write_result; }

// No CPU is isolated on the host: timers may go to any CPU.
const cpumask* housekeeping_cpumask(int) { return cpu_possible_mask; }

// Callers are unprivileged unless a test says otherwise with its own
// definition.
__attribute__((weak)) bool capable(int) { return false; }

// No workers run on the host, so the clock re-check never asks for its
// thread; creation is refused should it ever do so.
task_struct* kthread_create_on_node(int (*)(void*), void*, int, const char*, ...)
{
	return static_cast<task_struct*>(ERR_PTR(-ENOSYS));
}

} // namespace tarvo
