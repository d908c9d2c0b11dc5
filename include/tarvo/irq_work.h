// Deferred interrupt work: a callback that code running where almost
// nothing is allowed (non-maskable interrupts, the scheduler, the log's
// storage path) asks to run soon in hard-interrupt context. Queuing never
// allocates or sleeps; an item is queued at most once until it has run.
//
// Lifetime: the item is embedded in its user's object and must not be
// freed while busy (pending or running); irq_work_sync() waits for that.
#pragma once

#include <tarvo/llist.h>

namespace tarvo {

// Flag bits of work_flags.
constexpr int IRQ_WORK_PENDING = 1; // queued, not yet started
constexpr int IRQ_WORK_BUSY = 2;    // claimed; cleared when the callback finished
constexpr int IRQ_WORK_LAZY = 4;    // may wait for the next tick
constexpr int IRQ_WORK_HARD_IRQ = 8;
constexpr int IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;
constexpr int CSD_TYPE_IRQ_WORK = 0x20;

struct irq_work {
	llist_link llist_next;
	int work_flags; // atomic
	u16 src;
	u16 dst;
	void (*func)(irq_work* work);
};

#define IRQ_WORK_INIT(fn) { { nullptr }, 0, 0, 0, (fn) }
#define IRQ_WORK_INIT_LAZY(fn) { { nullptr }, ::tarvo::IRQ_WORK_LAZY, 0, 0, (fn) }

inline void init_irq_work(irq_work* work, void (*func)(irq_work*))
{
	*work = irq_work{ { nullptr }, 0, 0, 0, func };
}

inline bool irq_work_is_busy(const irq_work* work)
{
	return __atomic_load_n(&work->work_flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY;
}

// Claims and queues on the current CPU; false if already pending.
bool irq_work_queue(irq_work* work);
// Runs the current CPU's raised, then lazy, items (interrupts off).
void irq_work_run();
void irq_work_run_from_tick();
bool irq_work_pending_on_cpu(int cpu);
void irq_work_sync(irq_work* work);
// Runs one claimed item that reached this CPU through its call queue.
void irq_work_run_one(irq_work* work);

// The platform's self-interrupt, when it has one.
bool arch_irq_work_has_interrupt();
void arch_irq_work_raise();

} // namespace tarvo
