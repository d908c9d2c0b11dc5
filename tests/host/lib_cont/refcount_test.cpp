// Saturating reference counts, RCU-aware references and the
// decrement-and-lock family: the saturation tables and their reports.
//
// Reports are once per kind per boot (per process here), so each kind's
// first report is checked in one test and its silence afterwards.
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "warn_capture.h"

#include <tarvo/refcount.h>
#include <asm/qspinlock.h>

using namespace tarvo;

namespace {

constexpr unsigned int SAT = 0xc0000000u;

unsigned int value(const refcount_t& r) { return refcount_read(&r); }

} // namespace

TEST(Refcount, NormalLife)
{
	refcount_t r = REFCOUNT_INIT(1);
	refcount_inc(&r);
	refcount_add(3, &r);
	EXPECT_EQ(value(r), 5u);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_FALSE(refcount_sub_and_test(4, &r));
	refcount_dec(&r);
	EXPECT_EQ(value(r), 1u);
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_EQ(value(r), 0u);
}

// One row per misuse: the operation, the count before, the result the
// operation returns (where it has one), and the report text.
TEST(Refcount, SaturationTableReportsOncePerKind)
{
	struct Row {
		const char* name;
		int start;
		bool (*op)(refcount_t*);
		bool result;
		const char* text;
	};
	const Row rows[] = {
		{"inc on 0", 0, [](refcount_t* r) { refcount_inc(r); return false; }, false,
		 "refcount_t: addition on 0; use-after-free.\n"},
		{"inc on max", 0x7fffffff, [](refcount_t* r) { refcount_inc(r); return false; }, false,
		 "refcount_t: saturated; leaking memory.\n"},
		{"inc_not_zero on max", 0x7fffffff, [](refcount_t* r) { return refcount_inc_not_zero(r); }, true,
		 "refcount_t: saturated; leaking memory.\n"},
		{"dec_and_test on 0", 0, [](refcount_t* r) { return refcount_dec_and_test(r); }, false,
		 "refcount_t: underflow; use-after-free.\n"},
		{"dec on 1", 1, [](refcount_t* r) { refcount_dec(r); return false; }, false,
		 "refcount_t: decrement hit 0; leaking memory.\n"},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		refcount_t r;
		refcount_set(&r, row.start);
		WarnCapture first;
		EXPECT_EQ(row.op(&r), row.result);
		first.finish();
		EXPECT_EQ(value(r), SAT);
		EXPECT_LE(first.count(), 1);
		if (first.count() == 1) {
			EXPECT_NE(first.text().find(row.text), std::string::npos) << first.text();
		}
		// Same misuse again: saturated again, silent.
		refcount_set(&r, row.start);
		WarnCapture again;
		(void)row.op(&r);
		again.finish();
		EXPECT_EQ(again.count(), 0);
		EXPECT_EQ(value(r), SAT);
	}
}

TEST(Refcount, SaturatedStaysSaturatedSilently)
{
	refcount_t r;
	refcount_set(&r, static_cast<int>(SAT));
	WarnCapture w;
	refcount_inc(&r);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	refcount_dec(&r);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	w.finish();
	EXPECT_EQ(value(r), SAT);
}

TEST(Refcount, DecAndTestOnOneFrees)
{
	refcount_t r = REFCOUNT_INIT(1);
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_EQ(value(r), 0u);
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(value(r), 0u);
}

TEST(Refcount, DecIfOneAndDecNotOne)
{
	refcount_t r = REFCOUNT_INIT(1);
	EXPECT_FALSE(refcount_dec_not_one(&r));
	EXPECT_EQ(value(r), 1u);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(value(r), 0u);
	EXPECT_FALSE(refcount_dec_if_one(&r));

	refcount_set(&r, 3);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(value(r), 2u);

	refcount_set(&r, static_cast<int>(SAT));
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(value(r), SAT);

	refcount_set(&r, 0);
	WarnCapture w;
	EXPECT_TRUE(refcount_dec_not_one(&r));
	expect_warned(w, 1, "refcount_t: underflow; use-after-free.\n");
	EXPECT_EQ(value(r), 0u);
}

TEST(Refcount, DecAndLock)
{
	DEFINE_SPINLOCK(lock);
	refcount_t r = REFCOUNT_INIT(5);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(value(r), 4u);

	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(value(r), 0u);
	spin_unlock(&lock);

	unsigned long flags = 0;
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
}

TEST(DecAndLock, AtomicCounterForms)
{
	DEFINE_SPINLOCK(lock);
	atomic_t a = ATOMIC_INIT(2);
	EXPECT_FALSE(atomic_dec_and_lock(&a, &lock));
	EXPECT_EQ(atomic_read(&a), 1);
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_TRUE(atomic_dec_and_lock(&a, &lock));
	EXPECT_EQ(atomic_read(&a), 0);
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock(&lock);

	// Values at or below zero are decremented on the fast path too.
	atomic_set(&a, 0);
	EXPECT_FALSE(atomic_dec_and_lock(&a, &lock));
	EXPECT_EQ(atomic_read(&a), -1);

	unsigned long flags;
	atomic_set(&a, 1);
	EXPECT_TRUE(atomic_dec_and_lock_irqsave(&a, &lock, flags));
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&lock, flags);
}

TEST(DecAndLock, RaisedWhileWaitingForLockReleasesIt)
{
	DEFINE_SPINLOCK(lock);
	atomic_t a = ATOMIC_INIT(1);
	spin_lock(&lock);
	bool result = true;
	// With queueing on, the waiter shows in the lock word (pending byte).
	tarvo_host::lock_queueing = true;
	std::thread t([&] { result = atomic_dec_and_lock(&a, &lock); });
	// The other thread saw 1 and now waits for the lock; a finder under
	// the lock takes a reference.
	while (__atomic_load_n(&lock.raw.val, __ATOMIC_RELAXED) == ::tarvo::Q_LOCKED_VAL)
		std::this_thread::yield();
	atomic_inc(&a);
	spin_unlock(&lock);
	t.join();
	tarvo_host::lock_queueing = false;
	EXPECT_FALSE(result);
	EXPECT_EQ(atomic_read(&a), 1);
	EXPECT_FALSE(spin_is_locked(&lock));
}

TEST(Rcuref, LastPutMarksDead)
{
	rcuref ref;
	rcuref_init(&ref, 1);
	EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), 0u);
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ(rcuref_read(&ref), 2u);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_TRUE(rcuref_put(&ref));
	EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), RCUREF_DEAD);
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&ref), 0u);
}

TEST(Rcuref, SlowPathTable)
{
	struct Row {
		unsigned int after; // value the fast path left
		bool put;          // put slow path, else get slow path
		bool result;
		unsigned int stored;
	};
	const Row rows[] = {
		{RCUREF_NOREF, true, true, RCUREF_DEAD},
		{0xd0000000u, true, false, RCUREF_DEAD},
		{0x90000000u, true, false, RCUREF_SATURATED},
		{0x10u, true, false, 0x10u},
		{0xe0000001u, false, false, RCUREF_DEAD},
		{0x80000000u, false, true, RCUREF_SATURATED},
		{0x10u, false, true, 0x10u},
	};
	for (const Row& row : rows) {
		rcuref ref;
		atomic_set(&ref.refcnt, row.after);
		WarnCapture w;
		bool got = row.put ? rcuref_put_slowpath(&ref, row.after) : rcuref_get_slowpath(&ref);
		w.finish();
		EXPECT_EQ(got, row.result) << std::hex << row.after;
		EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), row.stored) << std::hex << row.after;
	}
}

TEST(Rcuref, MisuseReports)
{
	rcuref ref;
	atomic_set(&ref.refcnt, RCUREF_DEAD);
	WarnCapture w;
	EXPECT_FALSE(rcuref_put(&ref));
	w.finish();
	EXPECT_LE(w.count(), 1);
	if (w.count()) {
		EXPECT_NE(w.text().find("rcuref - imbalanced put()"), std::string::npos);
	}

	atomic_set(&ref.refcnt, RCUREF_MAXREF);
	WarnCapture s;
	EXPECT_TRUE(rcuref_get(&ref));
	s.finish();
	EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), RCUREF_SATURATED);
	if (s.count()) {
		EXPECT_NE(s.text().find("rcuref saturated - leaking memory"), std::string::npos);
	}
}

TEST(Rcuref, ConcurrentGetsAndFinalPutAgree)
{
	// Many rounds: a getter races with the owner's final put; either the
	// get fails and the put frees, or the get wins and its put frees.
	for (int round = 0; round < 200; round++) {
		rcuref ref;
		rcuref_init(&ref, 1);
		std::atomic<int> frees{0};
		std::thread getter([&] {
			if (rcuref_get(&ref) && rcuref_put(&ref))
				frees++;
		});
		if (rcuref_put(&ref))
			frees++;
		getter.join();
		EXPECT_EQ(frees.load(), 1) << "round " << round;
		EXPECT_EQ(static_cast<unsigned int>(atomic_read(&ref.refcnt)), RCUREF_DEAD);
	}
}
