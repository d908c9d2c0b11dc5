// Notifier chains: priority order, duplicate and unique-priority refusals,
// robust rollback, error encoding, and calls racing registration.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "warn_capture.h"

#include <tarvo/errno.h>
#include <tarvo/entry_of.h>
#include <tarvo/notifier.h>

using namespace tarvo;

namespace {

struct Recorder {
	notifier_block nb;
	int id;
	int result;
	std::vector<std::pair<int, unsigned long>>* log;
};

int record(notifier_block* nb, unsigned long action, void*)
{
	auto* r = entry_of(nb, Recorder, nb);
	r->log->emplace_back(r->id, action);
	return r->result;
}

Recorder make(int id, int prio, std::vector<std::pair<int, unsigned long>>* log, int result = NOTIFY_OK)
{
	Recorder r{};
	r.nb.notifier_call = record;
	r.nb.priority = prio;
	r.id = id;
	r.result = result;
	r.log = log;
	return r;
}

} // namespace

TEST(Notifier, PriorityOrderAndRegistrationOrder)
{
	std::vector<std::pair<int, unsigned long>> log;
	ATOMIC_NOTIFIER_HEAD(chain);
	EXPECT_TRUE(atomic_notifier_chain_is_empty(&chain));
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 1, nullptr), NOTIFY_DONE);
	Recorder a = make(1, 0, &log), b = make(2, 0, &log), c = make(3, 10, &log);
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &b.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &c.nb), 0);
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{{3, 7}, {1, 7}, {2, 7}}));

	WarnCapture w;
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), -EEXIST);
	expect_warned(w, 1, "already registered");

	Recorder d = make(4, 10, &log);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &d.nb), -EBUSY);
	d.nb.priority = 5;
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &d.nb), 0);

	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &c.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &c.nb), -ENOENT);
	log.clear();
	atomic_notifier_call_chain(&chain, 8, nullptr);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{{4, 8}, {1, 8}, {2, 8}}));
}

TEST(Notifier, StopMaskEndsTheWalk)
{
	std::vector<std::pair<int, unsigned long>> log;
	RAW_NOTIFIER_HEAD(chain);
	Recorder a = make(1, 3, &log), b = make(2, 2, &log, NOTIFY_STOP), c = make(3, 1, &log);
	for (Recorder* r : {&a, &b, &c})
		ASSERT_EQ(raw_notifier_chain_register(&chain, &r->nb), 0);
	EXPECT_EQ(raw_notifier_call_chain(&chain, 1, nullptr), NOTIFY_STOP);
	EXPECT_EQ(log.size(), 2u);
}

TEST(Notifier, RobustCallRollsBackThoseThatRan)
{
	std::vector<std::pair<int, unsigned long>> log;
	RAW_NOTIFIER_HEAD(chain);
	std::vector<Recorder> rs;
	rs.reserve(5);
	for (int i = 0; i < 5; i++)
		rs.push_back(make(i, 10 - i, &log, i == 2 ? notifier_from_errno(-EBUSY) : NOTIFY_OK));
	for (auto& r : rs)
		ASSERT_EQ(raw_notifier_chain_register(&chain, &r.nb), 0);
	int ret = raw_notifier_call_chain_robust(&chain, 1, 2, nullptr);
	EXPECT_EQ(notifier_to_errno(ret), -EBUSY);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{{0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}}));
}

TEST(Notifier, ErrnoEncoding)
{
	EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
	EXPECT_EQ(notifier_from_errno(-EINVAL), 0x8000 | (1 + EINVAL));
	EXPECT_EQ(notifier_to_errno(notifier_from_errno(-ENOMEM)), -ENOMEM);
	EXPECT_EQ(notifier_to_errno(NOTIFY_STOP), 0);
	EXPECT_EQ(notifier_to_errno(NOTIFY_BAD), -1);
	EXPECT_EQ(notifier_to_errno(NOTIFY_DONE), 0);
}

TEST(Notifier, SelfUnregisteringCallback)
{
	static RAW_NOTIFIER_HEAD(chain);
	static int calls;
	calls = 0;
	notifier_block once{};
	once.notifier_call = [](notifier_block* nb, unsigned long, void*) {
		calls++;
		EXPECT_EQ(raw_notifier_chain_unregister(&chain, nb), 0);
		return NOTIFY_OK;
	};
	notifier_block after{};
	after.notifier_call = [](notifier_block*, unsigned long, void*) {
		calls += 10;
		return NOTIFY_DONE;
	};
	once.priority = 1;
	ASSERT_EQ(raw_notifier_chain_register(&chain, &once), 0);
	ASSERT_EQ(raw_notifier_chain_register(&chain, &after), 0);
	raw_notifier_call_chain(&chain, 0, nullptr);
	raw_notifier_call_chain(&chain, 0, nullptr);
	EXPECT_EQ(calls, 21);
}

TEST(Notifier, DieChainCarriesTheTrapRecord)
{
	static die_args seen;
	notifier_block nb{};
	nb.notifier_call = [](notifier_block*, unsigned long action, void* data) {
		seen = *static_cast<die_args*>(data);
		return action == 9 ? NOTIFY_STOP : NOTIFY_DONE;
	};
	ASSERT_EQ(register_die_notifier(&nb), 0);
	EXPECT_EQ(notify_die_chain(9, "oops", nullptr, 4, 14, 11), NOTIFY_STOP);
	EXPECT_STREQ(seen.str, "oops");
	EXPECT_EQ(seen.err, 4);
	EXPECT_EQ(seen.trapnr, 14);
	EXPECT_EQ(seen.signr, 11);
	EXPECT_EQ(unregister_die_notifier(&nb), 0);
	EXPECT_EQ(notify_die_chain(9, "oops", nullptr, 4, 14, 11), NOTIFY_DONE);
}

TEST(Notifier, CallsRaceRegistration)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	static std::atomic<long> hits;
	hits = 0;
	std::vector<notifier_block> blocks(64);
	for (size_t i = 0; i < blocks.size(); i++) {
		blocks[i] = notifier_block{};
		blocks[i].notifier_call = [](notifier_block*, unsigned long, void*) {
			hits++;
			return NOTIFY_OK;
		};
		blocks[i].priority = static_cast<int>(i % 5);
	}
	std::atomic<bool> stop{false};
	std::thread caller([&] {
		while (!stop.load())
			atomic_notifier_call_chain(&chain, 0, nullptr);
	});
	for (int round = 0; round < 20; round++) {
		for (auto& b : blocks)
			ASSERT_EQ(atomic_notifier_chain_register(&chain, &b), 0);
		for (auto& b : blocks)
			ASSERT_EQ(atomic_notifier_chain_unregister(&chain, &b), 0);
	}
	stop = true;
	caller.join();
	EXPECT_TRUE(atomic_notifier_chain_is_empty(&chain));
}

// A blocking chain runs its callbacks in priority order, and an
// unregistration waits for a walk that is inside the block (which may
// sleep) before it returns, so the block can then be freed.
TEST(BlockingNotifier, OrderAndUnregisterWaitsForTheWalk)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	std::vector<std::pair<int, unsigned long>> log;
	Recorder low = make(1, 0, &log), high = make(2, 10, &log);
	EXPECT_EQ(blocking_notifier_call_chain(&chain, 3, nullptr), NOTIFY_DONE);
	ASSERT_EQ(blocking_notifier_chain_register(&chain, &low.nb), 0);
	ASSERT_EQ(blocking_notifier_chain_register(&chain, &high.nb), 0);
	EXPECT_EQ(blocking_notifier_chain_register(&chain, &high.nb), -EEXIST);
	EXPECT_EQ(blocking_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{ { 2, 7 }, { 1, 7 } }));

	static std::atomic<bool> inside, release;
	inside = false;
	release = false;
	notifier_block slow{};
	slow.notifier_call = [](notifier_block*, unsigned long, void*) {
		inside = true;
		while (!release.load())
			std::this_thread::yield();
		return NOTIFY_OK;
	};
	slow.priority = 20;
	ASSERT_EQ(blocking_notifier_chain_register(&chain, &slow), 0);
	std::thread caller([&] { blocking_notifier_call_chain(&chain, 1, nullptr); });
	while (!inside.load())
		std::this_thread::yield();
	std::atomic<bool> unregistered{false};
	std::thread remover([&] {
		EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &slow), 0);
		unregistered = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(unregistered.load());
	release = true;
	caller.join();
	remover.join();
	EXPECT_TRUE(unregistered.load());
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &slow), -ENOENT);
}
