// Queue-node slots of the host spinlock: a thread takes one the first time
// it queues on a lock and gives it back when it exits. Other per-thread
// destructors may still take locks after that: they spin without a node.
#include <atomic>

#include <asm/qspinlock.h>

namespace {

std::atomic<unsigned long> slots_in_use{0};
// One word of slots: its 64 bits are valid queue numbers.
static_assert(tarvo::NR_CPUS >= 64);

thread_local unsigned int slot_index = tarvo::NR_CPUS;
thread_local bool slot_given_back;

struct SlotRelease {
	~SlotRelease()
	{
		if (slot_index < tarvo::NR_CPUS)
			slots_in_use.fetch_and(~(1UL << slot_index));
		slot_index = tarvo::NR_CPUS;
		slot_given_back = true;
	}
};
thread_local SlotRelease slot_release;

unsigned int claim_slot()
{
	unsigned long used = slots_in_use.load();
	while (~used) {
		unsigned int index = static_cast<unsigned int>(__builtin_ctzl(~used));
		if (slots_in_use.compare_exchange_weak(used, used | (1UL << index)))
			return index;
	}
	return tarvo::NR_CPUS;
}

} // namespace

namespace tarvo_host {

bool lock_queueing;

unsigned int lock_queue_slot()
{
	if (slot_given_back)
		return tarvo::NR_CPUS;
	if (slot_index >= tarvo::NR_CPUS) {
		(void)&slot_release; // registers the release at thread exit
		slot_index = claim_slot();
	}
	return slot_index;
}

} // namespace tarvo_host
