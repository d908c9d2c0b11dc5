// Reader-writer semaphores: many readers or one writer, sleeping.
//
// `count` (signed 64-bit): bit 0 writer holds; bit 1 waiters queued; bit 2
// hand-off (the first waiter is owed the lock: new lockers queue); bits 8-62
// readers holding or trying (each adds 0x100); bit 63 read-fail (the reader
// count overflowed). A reader's fast path is one atomic add, a writer's one
// compare-and-swap from 0. Waiters queue first in, first out; a release
// wakes the first waiter when it is a writer, else grants every queued
// reader (up to 256 per pass) at once, leaving writers in place. A waiter
// that has waited past its time-out (the next tick) sets the hand-off bit,
// which stops newcomers from overtaking it.
//
// `owner`: the writer, or the last reader with bit 0 set; bit 1 marks the
// lock as not worth spinning on (kept for the spinning writers of SMP).
#pragma once

#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>

namespace tarvo {

constexpr long RWSEM_WRITER_LOCKED = 0x1;
constexpr long RWSEM_FLAG_WAITERS = 0x2;
constexpr long RWSEM_FLAG_HANDOFF = 0x4;
constexpr long RWSEM_READER_BIAS = 0x100;
constexpr long RWSEM_FLAG_READFAIL = static_cast<long>(1UL << 63);
constexpr long RWSEM_READER_MASK = ~(RWSEM_READER_BIAS - 1);
constexpr long RWSEM_READ_FAILED_MASK = RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF |
					RWSEM_FLAG_READFAIL;
constexpr unsigned long RWSEM_READER_OWNED = 0x1;
constexpr unsigned long RWSEM_NONSPINNABLE = 0x2;
constexpr unsigned long RWSEM_OWNER_FLAGS = 0x3;
constexpr unsigned int RWSEM_MAX_READERS_WOKEN = 256;

struct rw_semaphore {
	long count;	       // atomic, layout above
	unsigned long owner;   // atomic: task | reader-owned | non-spinnable
	u32 spin_queue;	       // optimistic spin queue tail; 0 (nobody spins)
	spinlock_t wait_lock;  // taken with interrupts off; guards wait_list
	list_links wait_list;  // rwsem_wait_entry, first in first out
};

enum class rwsem_waiter_type : u8 { writer = 0, reader = 1 };

struct rwsem_wait_entry {
	list_links link;
	task_struct* task; // cleared (release) when a reader is granted the lock
	rwsem_waiter_type type;
	u8 handoff_set;
	unsigned long timeout; // jiffies after which the waiter may demand a hand-off
};

#define __RWSEM_INITIALIZER(name) { 0, 0, 0, __SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT(name.wait_list) }
#define DECLARE_RWSEM(name) ::tarvo::rw_semaphore name = __RWSEM_INITIALIZER(name)

// `name` and `key` identify the lock class elsewhere; they are not stored.
void __init_rwsem(rw_semaphore* sem, const char* name, void* key);
inline void init_rwsem(rw_semaphore* sem) { __init_rwsem(sem, nullptr, nullptr); }

void down_read(rw_semaphore* sem);
// 0, or -EINTR (not taken) for a pending signal (killable: a fatal one).
[[nodiscard]] int down_read_interruptible(rw_semaphore* sem);
[[nodiscard]] int down_read_killable(rw_semaphore* sem);
// 1 when taken, else 0.
[[nodiscard]] int down_read_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);

void down_write(rw_semaphore* sem);
[[nodiscard]] int down_write_killable(rw_semaphore* sem);
[[nodiscard]] int down_write_trylock(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
// Turns the caller's write hold into a read hold, admitting queued readers.
void downgrade_write(rw_semaphore* sem);

inline bool rwsem_is_locked(const rw_semaphore* sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) != 0; }

} // namespace tarvo
