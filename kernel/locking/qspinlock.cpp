// The queued spinlock's contended path.
//
// A second contender waits in the pending byte without a queue node; later
// ones queue on per-CPU nodes (four per CPU: task, softirq, hard interrupt
// and NMI may nest) and each spins on its own node's `locked` flag until its
// predecessor passes it the head of the queue. The head spins on the lock
// word itself. A fifth nesting level spins with test-and-set.
#include <tarvo/percpu.h>
#include <tarvo/spinlock.h>
#include <asm/qspinlock.h>

#include "lock_section.h"

namespace tarvo {

namespace {

constexpr unsigned int MAX_NODES = 4;
constexpr unsigned int PENDING_LOOPS = 512;

struct alignas(32) spin_queue_node {
	spin_queue_node* next;
	u32 locked; // set to 1 by the predecessor: this node heads the queue
	u32 count;  // node 0 only: this CPU's nodes in use
};

alignas(64) spin_queue_node queue_nodes[NR_CPUS][MAX_NODES];

u32 encode_tail(unsigned int cpu, unsigned int index)
{
	return ((cpu + 1) << Q_TAIL_CPU_SHIFT) | (index << Q_TAIL_INDEX_SHIFT);
}

spin_queue_node* decode_tail(u32 tail)
{
	unsigned int cpu = (tail >> Q_TAIL_CPU_SHIFT) - 1;
	unsigned int index = (tail >> Q_TAIL_INDEX_SHIFT) & 3;
	return &queue_nodes[cpu][index];
}

u16* tail_half(qspinlock* lock) { return reinterpret_cast<u16*>(&lock->val) + 1; }
u16* locked_pending_half(qspinlock* lock) { return reinterpret_cast<u16*>(&lock->val); }

u32 load_word(qspinlock* lock, int order = __ATOMIC_RELAXED) { return __atomic_load_n(&lock->val, order); }

bool try_free_to_locked(qspinlock* lock)
{
	u32 expected = 0;
	return __atomic_compare_exchange_n(&lock->val, &expected, Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

void tas_spin(qspinlock* lock)
{
	for (;;) {
		if (load_word(lock) == 0 && try_free_to_locked(lock))
			return;
		cpu_relax();
	}
}

// The pending step: true when the lock was taken through the pending
// byte, false when the caller must queue.
bool pending_step(qspinlock* lock, u32 val)
{
	if (val == Q_PENDING_VAL) {
		for (unsigned int loops = 0; loops < PENDING_LOOPS && val == Q_PENDING_VAL; loops++) {
			cpu_relax();
			val = load_word(lock);
		}
	}
	if (val & ~Q_LOCKED_MASK)
		return false;

	u32 old = __atomic_fetch_or(&lock->val, Q_PENDING_VAL, __ATOMIC_ACQUIRE);
	if (old & ~Q_LOCKED_MASK) {
		// Someone else pends or queues: undo our pending bit unless it
		// was already there before us.
		if (!(old & Q_PENDING_MASK))
			__atomic_fetch_and(&lock->val, ~Q_PENDING_VAL, __ATOMIC_RELAXED);
		return false;
	}
	while (__atomic_load_n(queued_locked_byte(lock), __ATOMIC_ACQUIRE))
		cpu_relax();
	// Clear pending and set locked in one store.
	__atomic_store_n(locked_pending_half(lock), static_cast<u16>(Q_LOCKED_VAL), __ATOMIC_RELAXED);
	return true;
}

void queue_and_wait(qspinlock* lock)
{
	unsigned int cpu = lock_queue_cpu();
	if (cpu >= NR_CPUS) {
		tas_spin(lock);
		return;
	}
	spin_queue_node* nodes = queue_nodes[cpu];
	unsigned int index = nodes[0].count++;
	if (index >= MAX_NODES) {
		tas_spin(lock);
		nodes[0].count--;
		return;
	}
	spin_queue_node* node = &nodes[index];
	// The count must be visible before the node is used: an interrupt on
	// this CPU takes the next node.
	barrier();
	__atomic_store_n(&node->locked, 0U, __ATOMIC_RELAXED);
	__atomic_store_n(&node->next, nullptr, __ATOMIC_RELAXED);

	if (try_free_to_locked(lock))
		goto release;
	{
		u32 tail = encode_tail(cpu, index);
		u32 old_tail = static_cast<u32>(__atomic_exchange_n(tail_half(lock), static_cast<u16>(tail >> 16),
								    __ATOMIC_RELEASE))
			       << 16;
		spin_queue_node* next = nullptr;
		if (old_tail) {
			spin_queue_node* prev = decode_tail(old_tail);
			__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
			while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
				cpu_relax();
			next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
			if (next)
				__builtin_prefetch(next, 1);
		}

		// Head of the queue: wait for the owner and the pending waiter.
		u32 val;
		while ((val = load_word(lock, __ATOMIC_ACQUIRE)) & Q_LOCKED_PENDING_MASK)
			cpu_relax();
		if ((val & Q_TAIL_MASK) == tail) {
			u32 expected = val;
			if (__atomic_compare_exchange_n(&lock->val, &expected, Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
				goto release;
		}
		__atomic_store_n(queued_locked_byte(lock), static_cast<u8>(Q_LOCKED_VAL), __ATOMIC_RELAXED);

		if (!next) {
			while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
				cpu_relax();
		}
		__atomic_store_n(&next->locked, 1U, __ATOMIC_RELEASE);
	}
release:
	barrier();
	nodes[0].count--;
}

} // namespace

LOCK_FUNCTION void queued_spin_lock_slowpath(qspinlock* lock, u32 val)
{
	if (lock_tas_fallback()) {
		tas_spin(lock);
		return;
	}
	if (pending_step(lock, val))
		return;
	queue_and_wait(lock);
}

} // namespace tarvo
