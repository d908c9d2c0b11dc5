// Spinlocks and rwlocks: the lock word's states, the entry points'
// interrupt and bottom-half rules (the stress runs are in
// spinlock_stress_test.cpp).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>
#include <asm/qspinlock.h>

using namespace tarvo;

namespace {
// These tests exercise the queue itself.
[[maybe_unused]] const bool queueing_on = (tarvo_host::lock_queueing = true);
} // namespace

namespace tarvo {
bool irq_threads_forced;
bool current_is_idle_task() { return true; }
} // namespace tarvo

namespace {

u32 word(const spinlock_t& lock) { return __atomic_load_n(&lock.raw.val, __ATOMIC_ACQUIRE); }

TEST(Spinlock, WordIsLockedByteWhenUncontended)
{
	DEFINE_SPINLOCK(lock);
	EXPECT_EQ(word(lock), 0U);
	spin_lock(&lock);
	EXPECT_EQ(word(lock), Q_LOCKED_VAL);
	EXPECT_FALSE(spin_trylock(&lock));
	spin_unlock(&lock);
	EXPECT_EQ(word(lock), 0U);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Spinlock, SecondWaiterPendsThirdQueues)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	std::thread second([&] { spin_lock(&lock); spin_unlock(&lock); });
	while (word(lock) != (Q_PENDING_VAL | Q_LOCKED_VAL))
		std::this_thread::yield();
	std::thread third([&] { spin_lock(&lock); spin_unlock(&lock); });
	while (!(word(lock) & Q_TAIL_MASK))
		std::this_thread::yield();
	EXPECT_EQ(word(lock) & Q_LOCKED_PENDING_MASK, Q_PENDING_VAL | Q_LOCKED_VAL);
	spin_unlock(&lock);
	second.join();
	third.join();
	EXPECT_EQ(word(lock), 0U);
}

TEST(Spinlock, TrylockBhOnHeldLockLeavesCountAlone)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	int before = preempt_count();
	EXPECT_EQ(_raw_spin_trylock_bh(&lock), 0);
	EXPECT_EQ(preempt_count(), before);
	spin_unlock(&lock);

	EXPECT_EQ(_raw_spin_trylock_bh(&lock), 1);
	EXPECT_EQ(softirq_count(), SOFTIRQ_DISABLE_UNIT);
	_raw_spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Spinlock, IrqrestoreFollowsSavedFlags)
{
	DEFINE_SPINLOCK(lock);
	struct Case {
		bool enabled_before;
	} cases[] = { { true }, { false } };
	for (const Case& c : cases) {
		if (c.enabled_before)
			local_irq_enable();
		else
			local_irq_disable();
		unsigned long flags = _raw_spin_lock_irqsave(&lock);
		EXPECT_TRUE(irqs_disabled());
		_raw_spin_unlock_irqrestore(&lock, flags);
		EXPECT_EQ(irqs_disabled(), !c.enabled_before);
	}
	local_irq_enable();
}

TEST(Spinlock, EntryPointsLieInLockFunctions)
{
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)));
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_unlock_irqrestore)));
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&queued_read_lock_slowpath)));
	EXPECT_TRUE(in_lock_functions(reinterpret_cast<unsigned long>(&queued_spin_lock_slowpath)));
	EXPECT_FALSE(in_lock_functions(reinterpret_cast<unsigned long>(&word)));
}

u32 cnts(const rwlock_t& lock) { return __atomic_load_n(&lock.cnts, __ATOMIC_ACQUIRE); }

TEST(Rwlock, CountsWord)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	read_lock(&lock);
	EXPECT_EQ(cnts(lock), 2 * QR_BIAS);
	EXPECT_FALSE(write_trylock(&lock));
	read_unlock(&lock);
	read_unlock(&lock);
	write_lock(&lock);
	EXPECT_EQ(cnts(lock), QW_LOCKED);
	EXPECT_FALSE(read_trylock(&lock));
	EXPECT_EQ(cnts(lock), QW_LOCKED);
	write_unlock(&lock);
	EXPECT_EQ(cnts(lock), 0U);
	EXPECT_EQ(preempt_count(), 0);
}

// A writer waits for a reader; then (cnts 0x100) a softirq-context reader
// passes it, a task-context reader queues behind it.
TEST(Rwlock, InterruptReaderPassesWaitingWriter)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	std::atomic<bool> written{false};
	std::thread writer([&] { write_lock(&lock); written = true; write_unlock(&lock); });
	while (cnts(lock) != (QW_WAITING | QR_BIAS))
		std::this_thread::yield();

	std::atomic<bool> task_reader_in{false};
	std::thread task_reader([&] { read_lock(&lock); task_reader_in = !written ? false : true; read_unlock(&lock); });

	std::thread softirq_reader([&] {
		local_bh_disable();
		read_lock(&lock); // must not wait for the writer
		read_unlock(&lock);
		preempt_count_sub(SOFTIRQ_DISABLE_UNIT);
	});
	softirq_reader.join();
	EXPECT_FALSE(written);
	read_unlock(&lock);
	writer.join();
	task_reader.join();
	EXPECT_TRUE(written);
	EXPECT_TRUE(task_reader_in); // it got in only after the writer
	EXPECT_EQ(cnts(lock), 0U);
}

// The writer's slow path takes the lock only at exactly 0x100.
TEST(Rwlock, WaitingWriterNeedsNoReaders)
{
	DEFINE_RWLOCK(lock);
	read_lock(&lock);
	read_lock(&lock);
	std::atomic<bool> written{false};
	std::thread writer([&] { write_lock(&lock); written = true; write_unlock(&lock); });
	while (cnts(lock) != (QW_WAITING | 2 * QR_BIAS))
		std::this_thread::yield();
	read_unlock(&lock);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(written);
	read_unlock(&lock);
	writer.join();
	EXPECT_TRUE(written);
}

} // namespace
