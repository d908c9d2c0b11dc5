// Host defaults for kernel services that other subsystems provide in the
// image: the interrupt-context questions, the running task, the tick's
// hooks, the log's caller, the architecture's interrupt and clock answers,
// the workqueue, the busy wait, the register and stack dumps, the const-aware copy
// and the user-copy object check, and the kernel signal to the current task.
//
// Weak definitions: a test that steers one of them (or builds the kernel
// source that defines it) gives its own, which takes their place. Each
// default is what a plain host thread is: task context, no interrupt
// frame, nothing to dump, nothing to wait for.
#include <chrono>
#include <cstring>
#include <thread>

#include <tarvo/async.h>
#include <tarvo/cred.h>
#include <tarvo/delay.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/irq.h>
#include <tarvo/irq_work.h>
#include <tarvo/irqdesc.h>
#include <tarvo/hardirq.h>
#include <tarvo/sched.h>
#include <tarvo/sched_clock.h>
#include <tarvo/slab.h>
#include <tarvo/smpboot.h>
#include <tarvo/syscore_ops.h>
#include <tarvo/task_work.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/usercopy.h>
#include <tarvo/util.h>
#include <tarvo/workqueue.h>
#include <asm/dumpstack.h>
#include <asm/irq_regs.h>

namespace tarvo {

// Declared in the log's and the time core's internal headers.
struct clocksource;
u32 log_current_pid();
void clocksource_arch_init(clocksource* cs);

__attribute__((weak)) bool in_hardirq() { return hardirq_count() != 0; }
__attribute__((weak)) bool in_nmi() { return nmi_count() != 0; }
__attribute__((weak)) bool in_serving_softirq() { return (softirq_count() & SOFTIRQ_RUNNING_UNIT) != 0; }

namespace {
thread_local unsigned int task_flags_word;
} // namespace

__attribute__((weak)) bool need_resched() { return false; }
__attribute__((weak)) void cond_resched() { std::this_thread::yield(); }
__attribute__((weak)) int task_pid_nr_current() { return 0; }
__attribute__((weak)) bool current_is_idle_task() { return false; }
__attribute__((weak)) unsigned int* current_task_flags() { return &task_flags_word; }
__attribute__((weak)) const char* task_comm(const task_struct*) { return "host"; }
__attribute__((weak)) int task_pid_nr(const task_struct*) { return 0; }
__attribute__((weak)) bool task_is_exiting(const task_struct*) { return false; }
// A plain host thread has no credentials, no per-CPU threads, no task work
// and no asynchronous calls to wait for.
__attribute__((weak)) bool current_may_see_kernel_addresses() { return false; }
__attribute__((weak)) int smpboot_register_percpu_thread(smp_hotplug_thread*) { return 0; }
__attribute__((weak)) int task_work_queue(task_struct*, task_work_item*, int) { return -ESRCH; }
__attribute__((weak)) bool task_work_cancel_item(task_struct*, task_work_item*) { return false; }
__attribute__((weak)) void async_synchronize_full() {}

__attribute__((weak)) ktime_t ktime_get()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}
__attribute__((weak)) pt_regs* get_irq_regs() { return nullptr; }
__attribute__((weak)) void sched_periodic_tick() {}
__attribute__((weak)) void tick_irq_enter_hook() {}

__attribute__((weak)) u32 log_current_pid() { return 0; }

// The architecture's answers: no reserved low interrupt range, no legacy
// descriptors, nothing to set up early, no self-interrupt (raised work
// runs from the tick), nothing to say of a stray vector, no clock-source
// limits.
__attribute__((weak)) unsigned int irq_dynirq_lower_bound(unsigned int from) { return from; }
__attribute__((weak)) int irq_arch_probe_count() { return 0; }
__attribute__((weak)) int irq_arch_early_init() { return 0; }
__attribute__((weak)) bool arch_irq_work_has_interrupt() { return false; }
__attribute__((weak)) void arch_irq_work_raise() {}
__attribute__((weak)) void ack_bad_irq(unsigned int) {}
__attribute__((weak)) void clocksource_arch_init(clocksource*) {}

// No workers on the host: nothing is queued (a test of queued work builds
// the workqueue, tests/host/workqueue).
__attribute__((weak)) workqueue* system_wq;
__attribute__((weak)) bool queue_work_on(int, workqueue*, work_item*) { return false; }
__attribute__((weak)) bool cancel_work_sync(work_item*) { return false; }

// No device model on the host unless a test links one (or stands one in):
// no managed resource can be had, and devices have no names.
__attribute__((weak)) const char* dev_name(const device*) { return ""; }
__attribute__((weak)) void* __devres_alloc_node(dr_release_t, size_t, gfp_t, int, const char*) { return nullptr; }
__attribute__((weak)) void devres_add(device*, void*) {}
__attribute__((weak)) void devres_free(void*) {}
__attribute__((weak)) int devres_destroy(device*, dr_release_t, dr_match_t, void*) { return -ENOENT; }

// The log's reboot paths take devices and system-core pieces down first.
__attribute__((weak)) void device_shutdown() {}
__attribute__((weak)) void syscore_shutdown() {}

__attribute__((weak)) void mdelay(unsigned long) {}
__attribute__((weak)) void show_regs(pt_regs*) {}
__attribute__((weak)) void dump_stack() {}

__attribute__((weak)) const char* kstrdup_const(const char* s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = std::strlen(s) + 1;
	auto* copy = static_cast<char*>(kmalloc(len, gfp));
	if (copy)
		std::memcpy(copy, s, len);
	return copy;
}
__attribute__((weak)) void kfree_const(const void* p) { kfree(p); }
__attribute__((weak)) bool is_kernel_rodata(const void*) { return false; }
__attribute__((weak)) char* kstrdup(const char* s, gfp_t gfp) { return const_cast<char*>(kstrdup_const(s, gfp)); }
__attribute__((weak)) void __check_object_size(const void*, unsigned long, bool) {}
// A host thread has no signal state: a kernel signal to it goes nowhere.
__attribute__((weak)) void send_sig_current(int) {}

} // namespace tarvo

// The random generator: what an unseeded host gives. Bytes are zero (so
// address layouts stay fixed), 32-bit values come from a local xorshift
// (so consecutive callers differ), inputs go nowhere, readiness never
// comes.
#include <tarvo/random.h>

namespace tarvo {

__attribute__((weak)) void get_random_bytes(void* buf, size_t len) { std::memset(buf, 0, len); }

__attribute__((weak)) u32 get_random_u32()
{
	static u32 state = 0x9e3779b9;
	u32 x = __atomic_load_n(&state, __ATOMIC_RELAXED);
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	__atomic_store_n(&state, x, __ATOMIC_RELAXED);
	return x;
}

__attribute__((weak)) void add_device_randomness(const void*, size_t) {}
__attribute__((weak)) void add_interrupt_randomness(int) {}
__attribute__((weak)) int run_when_random_ready(notifier_block*) { return 0; }

} // namespace tarvo
