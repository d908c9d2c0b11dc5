// The stop-machine state machine: every participating CPU's stopper runs
// machine_stop_cpu, and all of them pass prepare, interrupts off, run and
// exit in lock step. The last CPU to acknowledge a state moves everyone to
// the next, so no CPU runs the function before all have interrupts off.
#include <tarvo/cpumask.h>
#include <tarvo/irqflags.h>
#include <tarvo/rcupdate.h>
#include <tarvo/smp.h>
#include <tarvo/stop_machine.h>

#include <asm/processor.h>

namespace tarvo {

static machine_stop_state state_read(const machine_stop_data* msdata)
{
	return static_cast<machine_stop_state>(
		__atomic_load_n(reinterpret_cast<const int*>(&msdata->state), __ATOMIC_ACQUIRE));
}

void machine_stop_set_state(machine_stop_data* msdata, machine_stop_state state)
{
	// The count is reset before anyone can see the new state.
	__atomic_store_n(&msdata->thread_ack, msdata->num_threads, __ATOMIC_RELAXED);
	smp_wmb();
	__atomic_store_n(reinterpret_cast<int*>(&msdata->state), static_cast<int>(state), __ATOMIC_RELEASE);
}

static void machine_stop_ack(machine_stop_data* msdata)
{
	if (__atomic_sub_fetch(&msdata->thread_ack, 1, __ATOMIC_ACQ_REL) == 0)
		machine_stop_set_state(msdata, static_cast<machine_stop_state>(static_cast<int>(state_read(msdata)) + 1));
}

static bool machine_stop_is_active(const machine_stop_data* msdata, unsigned int cpu)
{
	if (msdata->active_cpus)
		return cpumask_test_cpu(cpu, msdata->active_cpus);
	return cpu == cpumask_first(cpu_online_mask);
}

int machine_stop_cpu(void* data)
{
	auto* msdata = static_cast<machine_stop_data*>(data);
	unsigned long flags;
	local_save_flags(flags);
	bool active = machine_stop_is_active(msdata, smp_processor_id());
	machine_stop_state seen = machine_stop_state::none;
	int err = 0;
	machine_stop_state now;
	do {
		cpu_relax();
		now = state_read(msdata);
		if (now != seen) {
			seen = now;
			if (now == machine_stop_state::irqs_off) {
				local_irq_disable();
			} else if (now == machine_stop_state::run && active) {
				err = msdata->fn(msdata->data);
			}
			machine_stop_ack(msdata);
		}
		// Spinning here for long must not stall grace periods.
		rcu_momentary_eqs();
	} while (now != machine_stop_state::exit);
	local_irq_restore(flags);
	return err;
}

} // namespace tarvo
