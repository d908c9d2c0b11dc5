// Queue-node slots of the host spinlock: a thread takes one the first time
// it queues on a lock and gives it back when it exits.
#include <atomic>

#include <asm/qspinlock.h>

namespace {

std::atomic<unsigned long> slots_in_use{0};

struct Slot {
	unsigned int index = tarvo::NR_CPUS;
	~Slot()
	{
		if (index < tarvo::NR_CPUS)
			slots_in_use.fetch_and(~(1UL << index));
	}
};

thread_local Slot slot;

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

unsigned int lock_queue_slot()
{
	if (slot.index >= tarvo::NR_CPUS)
		slot.index = claim_slot();
	return slot.index;
}

} // namespace tarvo_host
