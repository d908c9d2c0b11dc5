// Process-wide memory barriers: a barrier on every CPU that runs a thread
// of the caller's address space, or of any address space registered for the
// global form. Each run queue mirrors the state word of the address space
// it runs, so the global form finds its CPUs without touching foreign
// address spaces; the barriers before and after the calls pair with the
// scheduler's around a change of a run queue's current task.
#include <asm/ptrace.h>
#include <tarvo/bug.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/rcupdate.h>
#include <tarvo/smp.h>
#include <tarvo/syscalls.h>
#include <tarvo/vm_area.h>

#include "sched.h"

namespace tarvo {

namespace {

enum : u32 {
	STATE_PRIVATE_EXPEDITED_READY = 0x01,
	STATE_PRIVATE_EXPEDITED = 0x02,
	STATE_GLOBAL_EXPEDITED_READY = 0x04,
	STATE_GLOBAL_EXPEDITED = 0x08,
	STATE_SYNC_CORE_READY = 0x10,
	STATE_SYNC_CORE = 0x20,
};

enum : int {
	CMD_QUERY = 0,
	CMD_GLOBAL = 0x01,
	CMD_GLOBAL_EXPEDITED = 0x02,
	CMD_REGISTER_GLOBAL_EXPEDITED = 0x04,
	CMD_PRIVATE_EXPEDITED = 0x08,
	CMD_REGISTER_PRIVATE_EXPEDITED = 0x10,
	CMD_PRIVATE_EXPEDITED_SYNC_CORE = 0x20,
	CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE = 0x40,
	CMD_GET_REGISTRATIONS = 0x200,
};

constexpr long SUPPORTED_COMMANDS = CMD_GLOBAL | CMD_GLOBAL_EXPEDITED | CMD_REGISTER_GLOBAL_EXPEDITED |
				    CMD_PRIVATE_EXPEDITED | CMD_REGISTER_PRIVATE_EXPEDITED |
				    CMD_PRIVATE_EXPEDITED_SYNC_CORE | CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE |
				    CMD_GET_REGISTRATIONS;
static_assert(SUPPORTED_COMMANDS == 0x27F);

DEFINE_MUTEX(membarrier_ipi_mutex); // one command that sends calls at a time

u32 state_of(const mm_struct* mm) { return __atomic_load_n(&mm->membarrier_state, __ATOMIC_RELAXED); }

bool one_cpu_online() { return num_online_cpus() == 1; }

void barrier_here(void*) { smp_mb(); }

// Return to user mode goes through an interrupt return, which serialises
// the instruction stream.
void barrier_sync_core_here(void*) { smp_mb(); }

void sync_state_here(void* info)
{
	auto* mm = static_cast<mm_struct*>(info);
	if (get_current()->mm != mm)
		return;
	WRITE_ONCE(this_rq()->membarrier_flags, state_of(mm));
	smp_mb();
}

// The on-line CPUs that match, other than the caller unless asked; the
// CPU-hotplug read lock is held.
template <typename Match>
void collect_cpus(cpumask* cpus, bool with_self, Match match)
{
	cpumask_clear(cpus);
	unsigned int self = smp_processor_id();
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		if ((cpu != self || with_self) && match(cpu))
			cpumask_set_cpu(cpu, cpus);
	}
}

// The command's calls, between full barriers, under the mutex and the
// CPU-hotplug read lock.
template <typename Match>
void call_matching(smp_call_func_t func, void* info, bool with_self, Match match)
{
	smp_mb();
	mutex_lock(&membarrier_ipi_mutex);
	cpus_read_lock();
	cpumask cpus;
	collect_cpus(&cpus, with_self, match);
	preempt_disable();
	on_each_cpu_cond_mask(nullptr, func, info, true, &cpus);
	preempt_enable();
	cpus_read_unlock();
	smp_mb();
	mutex_unlock(&membarrier_ipi_mutex);
}

bool cpu_runs(unsigned int cpu, const mm_struct* mm)
{
	const task_struct* t = READ_ONCE(cpu_rq(static_cast<int>(cpu))->current_task);
	return READ_ONCE(t->mm) == mm;
}

long global_expedited()
{
	if (one_cpu_online())
		return 0;
	call_matching(barrier_here, nullptr, false, [](unsigned int cpu) {
		const run_queue* rq = cpu_rq(static_cast<int>(cpu));
		return (READ_ONCE(rq->membarrier_flags) & STATE_GLOBAL_EXPEDITED) &&
		       READ_ONCE(READ_ONCE(rq->current_task)->mm);
	});
	return 0;
}

long private_expedited(bool sync_core)
{
	mm_struct* mm = get_current()->mm;
	u32 ready = sync_core ? STATE_SYNC_CORE_READY : STATE_PRIVATE_EXPEDITED_READY;
	if (!(state_of(mm) & ready))
		return -EPERM;
	if (!sync_core && (__atomic_load_n(&mm->space_users, __ATOMIC_RELAXED) == 1 || one_cpu_online()))
		return 0;
	call_matching(sync_core ? barrier_sync_core_here : barrier_here, nullptr, sync_core,
		      [mm](unsigned int cpu) { return cpu_runs(cpu, mm); });
	return 0;
}

// Every CPU running mm mirrors its state word before the ready bit is set.
void sync_run_queues(mm_struct* mm)
{
	if (__atomic_load_n(&mm->space_users, __ATOMIC_RELAXED) == 1 || one_cpu_online()) {
		WRITE_ONCE(this_rq()->membarrier_flags, state_of(mm));
		smp_mb();
		return;
	}
	synchronize_rcu();
	call_matching(sync_state_here, mm, true, [mm](unsigned int cpu) { return cpu_runs(cpu, mm); });
}

long register_kind(u32 intent, u32 ready)
{
	mm_struct* mm = get_current()->mm;
	if (state_of(mm) & ready)
		return 0;
	__atomic_fetch_or(&mm->membarrier_state, intent, __ATOMIC_SEQ_CST);
	sync_run_queues(mm);
	__atomic_fetch_or(&mm->membarrier_state, ready, __ATOMIC_SEQ_CST);
	return 0;
}

long get_registrations()
{
	static const struct {
		u32 state;
		long command;
	} pairs[] = {
		{ 0x0C, CMD_REGISTER_GLOBAL_EXPEDITED },
		{ 0x03, CMD_REGISTER_PRIVATE_EXPEDITED },
		{ 0x30, CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE },
		{ 0xC0, 0x100 },
	};
	u32 state = state_of(get_current()->mm);
	long commands = 0;
	for (const auto& pair : pairs) {
		if (state & pair.state) {
			commands |= pair.command;
			state &= ~pair.state;
		}
	}
	WARN_ON_ONCE(state);
	return commands;
}

} // namespace

long do_membarrier(int cmd, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	switch (cmd) {
	case CMD_QUERY:
		return SUPPORTED_COMMANDS;
	case CMD_GLOBAL:
		if (!one_cpu_online())
			synchronize_rcu();
		return 0;
	case CMD_GLOBAL_EXPEDITED:
		return global_expedited();
	case CMD_REGISTER_GLOBAL_EXPEDITED:
		return register_kind(STATE_GLOBAL_EXPEDITED, STATE_GLOBAL_EXPEDITED_READY);
	case CMD_PRIVATE_EXPEDITED:
		return private_expedited(false);
	case CMD_REGISTER_PRIVATE_EXPEDITED:
		return register_kind(STATE_PRIVATE_EXPEDITED, STATE_PRIVATE_EXPEDITED_READY);
	case CMD_PRIVATE_EXPEDITED_SYNC_CORE:
		return private_expedited(true);
	case CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
		return register_kind(STATE_SYNC_CORE | STATE_PRIVATE_EXPEDITED, STATE_SYNC_CORE_READY);
	case CMD_GET_REGISTRATIONS:
		return get_registrations();
	default:
		return -EINVAL;
	}
}

long sys_membarrier(pt_regs* regs)
{
	return do_membarrier(static_cast<int>(regs->di), static_cast<unsigned int>(regs->si));
}

void membarrier_exec_reset(mm_struct* mm)
{
	smp_mb();
	__atomic_store_n(&mm->membarrier_state, 0, __ATOMIC_RELAXED);
	WRITE_ONCE(this_rq()->membarrier_flags, 0);
}

void membarrier_switch_mm(run_queue* rq, const mm_struct* next)
{
	u32 state = next ? state_of(next) : 0;
	if (READ_ONCE(rq->membarrier_flags) != state)
		WRITE_ONCE(rq->membarrier_flags, state);
}

} // namespace tarvo
