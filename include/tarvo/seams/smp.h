// Cross-CPU calls and stopping the machine, which belong to the process
// subsystem's SMP support and do not exist yet. Weak references: while
// they are absent there is one CPU, and callers do the work on it with
// interrupts off.
#pragma once

namespace tarvo {

using smp_call_func_t = void (*)(void* info);

// Runs func(info) on cpu; 0, or a negative error when the CPU is offline.
__attribute__((weak)) int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
// CPU hot-plug: hold off CPUs coming and going. Absent, CPUs never do.
__attribute__((weak)) void cpus_read_lock();
__attribute__((weak)) void cpus_read_unlock();

// Runs fn(data) with every online CPU stopped and interrupts off.
__attribute__((weak)) int stop_machine(int (*fn)(void* data), void* data, const void* cpus);

// The x86 vectors' handlers: a single-CPU call and a call on many CPUs
// arrived, and another CPU asked this one to stop. Absent, the vectors are
// acknowledged and ignored.
__attribute__((weak)) void smp_call_single_ipi_handler();
__attribute__((weak)) void smp_call_function_ipi_handler();
__attribute__((weak)) void stop_this_cpu_halt();

} // namespace tarvo
