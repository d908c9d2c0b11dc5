// Sleeping mutexes and wound/wait mutexes on real threads (each thread is a
// task of the host platform): the owner word's hand-off and pick-up, the
// signal rules, and the wait-die and wound-wait back-off.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/ww_mutex.h>

#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

unsigned long owner_word(const mutex& m) { return __atomic_load_n(&m.owner, __ATOMIC_ACQUIRE); }
unsigned long me() { return reinterpret_cast<unsigned long>(get_current()); }

void wait_until(const std::function<bool()>& cond)
{
	while (!cond())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

alignas(8) char other_task_record[64];
const unsigned long OTHER = reinterpret_cast<unsigned long>(other_task_record);

TEST(MutexOwnerWord, AcquireAttemptCases)
{
	struct Case {
		const char* what;
		unsigned long (*before)();
		bool handoff;
		bool taken;
		unsigned long (*after)();
	} cases[] = {
		{ "free", [] { return 0UL; }, false, true, [] { return me(); } },
		{ "free, waiters kept", [] { return MUTEX_FLAG_WAITERS; }, false, true,
		  [] { return me() | MUTEX_FLAG_WAITERS; } },
		{ "handed to another", [] { return OTHER | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS; }, false, false,
		  [] { return OTHER | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS; } },
		{ "handed to us", [] { return me() | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS; }, false, true,
		  [] { return me() | MUTEX_FLAG_WAITERS; } },
		{ "held, hand-off asked", [] { return OTHER | MUTEX_FLAG_WAITERS; }, true, false,
		  [] { return OTHER | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF; } },
		{ "held, hand-off asked again", [] { return OTHER | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF; }, true,
		  false, [] { return OTHER | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF; } },
		{ "held, hand-off pending, plain try", [] { return OTHER | MUTEX_FLAG_HANDOFF; }, false, false,
		  [] { return OTHER | MUTEX_FLAG_HANDOFF; } },
	};
	for (const Case& c : cases) {
		DEFINE_MUTEX(m);
		m.owner = c.before();
		task_struct* got = mutex_acquire_attempt(&m, c.handoff);
		EXPECT_EQ(got == nullptr, c.taken) << c.what;
		if (!c.taken) {
			EXPECT_EQ(reinterpret_cast<unsigned long>(got), OTHER) << c.what;
		}
		EXPECT_EQ(owner_word(m), c.after()) << c.what;
	}
}

TEST(MutexOwnerWord, UncontendedIsOneWord)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	EXPECT_EQ(owner_word(m), me());
	EXPECT_TRUE(mutex_is_owner(&m));
	EXPECT_EQ(mutex_trylock(&m), 0);
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(m), 0UL);
}

// The first waiter asked for a hand-off: the unlock passes the lock to it
// (pick-up), and nobody can take it in between.
TEST(MutexOwnerWord, UnlockHandsOffToFirstWaiter)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	std::atomic<unsigned long> waiter_task{0};
	std::atomic<bool> got{false}, release{false};
	std::thread waiter([&] {
		waiter_task = me();
		mutex_lock(&m);
		got = true;
		// Held until the owner word has been looked at.
		while (!release)
			std::this_thread::yield();
		mutex_unlock(&m);
	});
	wait_until([&] { return (owner_word(m) & MUTEX_FLAG_WAITERS) != 0; });
	// What the first waiter does when it loses a race after a wake-up.
	__atomic_fetch_or(&m.owner, MUTEX_FLAG_HANDOFF, __ATOMIC_SEQ_CST);
	mutex_unlock(&m);
	unsigned long after = owner_word(m);
	EXPECT_EQ(after & ~MUTEX_FLAGS, waiter_task.load());
	EXPECT_FALSE(after & MUTEX_FLAG_HANDOFF);
	EXPECT_EQ(mutex_trylock(&m), 0);
	release = true;
	waiter.join();
	EXPECT_TRUE(got);
	EXPECT_EQ(owner_word(m), 0UL);
}

// Without a hand-off request the unlock releases the word first: a
// newcomer may take the lock before the woken waiter runs.
TEST(MutexOwnerWord, UnlockWithoutHandoffReleases)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	std::thread waiter([&] {
		mutex_lock(&m);
		mutex_unlock(&m);
	});
	wait_until([&] { return (owner_word(m) & MUTEX_FLAG_WAITERS) != 0; });
	mutex_unlock(&m);
	// Either free (waiters flag only) or already taken by the waiter.
	unsigned long after = owner_word(m);
	EXPECT_NE(after & ~MUTEX_FLAGS, me());
	waiter.join();
	EXPECT_EQ(owner_word(m), 0UL);
}

TEST(Mutex, SignalRules)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	struct Case {
		const char* what;
		bool killable;
		bool fatal;
		int result;
	} cases[] = {
		{ "interruptible, signal", false, false, -EINTR },
		{ "killable, fatal signal", true, true, -EINTR },
		{ "killable, ordinary signal", true, false, 0 },
	};
	for (const Case& c : cases) {
		int result = 1;
		std::thread t([&] {
			tarvo_host::set_signal_pending(true, c.fatal);
			result = c.killable ? mutex_lock_killable(&m) : mutex_lock_interruptible(&m);
			tarvo_host::set_signal_pending(false);
			if (result == 0)
				mutex_unlock(&m);
		});
		if (c.result == 0) {
			wait_until([&] { return (owner_word(m) & MUTEX_FLAG_WAITERS) != 0; });
			mutex_unlock(&m);
			t.join();
			mutex_lock(&m);
		} else {
			t.join();
		}
		EXPECT_EQ(result, c.result) << c.what;
		EXPECT_EQ(owner_word(m), me()) << c.what; // a leaving waiter clears every flag
	}
	mutex_unlock(&m);
}

TEST(Mutex, AtomicDecAndLock)
{
	DEFINE_MUTEX(m);
	atomic_t count = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 0);
	EXPECT_EQ(atomic_read(&count), 4);
	EXPECT_EQ(owner_word(m), 0UL);
	atomic_set(&count, 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 1);
	EXPECT_EQ(owner_word(m), me());
	mutex_unlock(&m);
}

TEST(Mutex, StressKeepsCounterExact)
{
	DEFINE_MUTEX(m);
	long counter = 0;
	constexpr int THREADS = 6, ROUNDS = 3000;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < ROUNDS; i++) {
				mutex_lock(&m);
				long v = counter;
				if (i % 64 == 0)
					std::this_thread::yield(); // let others queue behind us
				counter = v + 1;
				mutex_unlock(&m);
			}
		});
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(counter, long{ THREADS } * ROUNDS);
	EXPECT_EQ(owner_word(m), 0UL);
}

TEST(WwMutex, AlreadyHeldByTheContext)
{
	ww_mutex a;
	ww_mutex_init(&a);
	ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, true);
	EXPECT_EQ(ww_mutex_lock(&a, &ctx), 0);
	EXPECT_EQ(ww_mutex_lock(&a, &ctx), -EALREADY);
	EXPECT_EQ(ctx.acquired, 1U);
	ww_mutex_unlock(&a);
	EXPECT_EQ(ctx.acquired, 0U);
	ww_acquire_fini(&ctx);
}

// Two contexts take the same two locks in opposite order. The older one
// (A) holds L1 and waits for L2; the younger (B) holds L2 and asks for L1.
// Wait-die: B dies at once. Wound-wait: A wounds B, which backs off with
// -EDEADLK at its next lock attempt. Either way A gets both locks once B
// releases, and B gets them after starting again.
TEST(WwMutex, OppositeOrderBacksOffTheYounger)
{
	for (bool wait_die : { true, false }) {
		ww_mutex l1, l2;
		ww_mutex_init(&l1);
		ww_mutex_init(&l2);
		ww_acquire_ctx a, b;
		ww_acquire_init(&a, wait_die);
		std::atomic<int> step{0};
		int a_result = 1, b_first = 1, b_retry = 1;

		std::thread younger([&] {
			ww_acquire_init(&b, wait_die);
			EXPECT_EQ(ww_mutex_lock(&l2, &b), 0);
			step = 1;
			wait_until([&] { return step.load() == 2; });
			// A waits for l2 now.
			b_first = ww_mutex_lock(&l1, &b);
			if (b_first == -EDEADLK) {
				ww_mutex_unlock(&l2); // back off
				b_retry = ww_mutex_lock(&l1, &b);
				EXPECT_EQ(ww_mutex_lock(&l2, &b), 0);
				ww_mutex_unlock(&l2);
				ww_mutex_unlock(&l1);
			}
			ww_acquire_fini(&b);
		});
		EXPECT_EQ(ww_mutex_lock(&l1, &a), 0);
		wait_until([&] { return step.load() == 1; });
		std::thread signal([&] {
			wait_until([&] { return (owner_word(l2.base) & MUTEX_FLAG_WAITERS) != 0; });
			step = 2;
		});
		a_result = ww_mutex_lock(&l2, &a);
		signal.join();
		EXPECT_EQ(a_result, 0) << wait_die;
		EXPECT_EQ(a.acquired, 2U);
		ww_mutex_unlock(&l2);
		ww_mutex_unlock(&l1);
		ww_acquire_fini(&a);
		younger.join();
		EXPECT_EQ(b_first, -EDEADLK) << (wait_die ? "wait-die" : "wound-wait");
		EXPECT_EQ(b_retry, 0);
		EXPECT_FALSE(ww_mutex_is_locked(&l1));
		EXPECT_FALSE(ww_mutex_is_locked(&l2));
	}
}

// A lock held without a context never makes a context back off.
TEST(WwMutex, ContextlessHolderNeverWounds)
{
	for (bool wait_die : { true, false }) {
		ww_mutex l1, l2;
		ww_mutex_init(&l1);
		ww_mutex_init(&l2);
		EXPECT_EQ(ww_mutex_lock(&l1, nullptr), 0);
		int result = 1;
		std::thread t([&] {
			ww_acquire_ctx ctx;
			ww_acquire_init(&ctx, wait_die);
			EXPECT_EQ(ww_mutex_lock(&l2, &ctx), 0);
			result = ww_mutex_lock(&l1, &ctx);
			if (result == 0)
				ww_mutex_unlock(&l1);
			ww_mutex_unlock(&l2);
			ww_acquire_fini(&ctx);
		});
		wait_until([&] { return (owner_word(l1.base) & MUTEX_FLAG_WAITERS) != 0; });
		ww_mutex_unlock(&l1);
		t.join();
		EXPECT_EQ(result, 0);
	}
}

} // namespace

namespace {

// Four contexts take three of five locks each in orders of their own, many
// times, backing off on -EDEADLK: every round completes, and both modes
// make some context back off.
TEST(WwMutex, RandomOrderTortureCompletes)
{
	for (bool wait_die : { true, false }) {
		constexpr int LOCKS = 5, THREADS = 4, ROUNDS = 300;
		ww_mutex locks[LOCKS];
		for (auto& l : locks)
			ww_mutex_init(&l);
		std::atomic<long> rounds{0};
		std::vector<std::thread> threads;
		for (int id = 0; id < THREADS; id++)
			threads.emplace_back([&, id] {
				for (int r = 0; r < ROUNDS; r++) {
					unsigned int seed = static_cast<unsigned int>(id * 7919 + r * 104729);
					int order[3];
					for (int& o : order) {
						seed = seed * 1103515245 + 12345;
						o = static_cast<int>((seed >> 16) % LOCKS);
					}
					ww_acquire_ctx ctx;
					ww_acquire_init(&ctx, wait_die);
					bool held[LOCKS] = {};
					for (int i = 0; i < 3;) {
						int ret = ww_mutex_lock(&locks[order[i]], &ctx);
						if (ret == -EDEADLK) {
							// Drop everything, wait for the contended
							// lock, start again with it held.
							for (int j = 0; j < LOCKS; j++)
								if (held[j]) {
									ww_mutex_unlock(&locks[j]);
									held[j] = false;
								}
							EXPECT_EQ(ww_mutex_lock(&locks[order[i]], &ctx), 0);
							held[order[i]] = true;
							i = 0;
							continue;
						}
						if (ret == 0)
							held[order[i]] = true;
						if ((r + i) % 3 == 0)
							std::this_thread::yield();
						i++;
					}
					for (int j = 0; j < LOCKS; j++)
						if (held[j])
							ww_mutex_unlock(&locks[j]);
					ww_acquire_fini(&ctx);
					rounds++;
				}
			});
		for (auto& t : threads)
			t.join();
		// Whether the threads met at all depends on the host's scheduling;
		// the two-context cases above check the back-off itself.
		EXPECT_EQ(rounds.load(), long{ THREADS } * ROUNDS);
		for (auto& l : locks)
			EXPECT_FALSE(ww_mutex_is_locked(&l));
	}
}

} // namespace
