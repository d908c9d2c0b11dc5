// The synchronisation gate over the host's RCU: its states through enter
// and exit, the pending callback reused by a quick re-entry, tear-down
// waiting for the pending grace period, and an unmatched exit.
#include <gtest/gtest.h>

#include <tarvo/rcu_sync.h>

#include "tarvo_host.h"

namespace {

using namespace tarvo;

TEST(RcuSyncGate, EnterWaitsThenExitReopensAfterAGracePeriod)
{
	rcu_sync_gate g;
	rcu_sync_gate_init(&g);
	EXPECT_TRUE(rcu_sync_gate_is_idle(&g));
	rcu_sync_gate_enter(&g);
	EXPECT_EQ(g.gate_state, GATE_PASSED);
	EXPECT_FALSE(rcu_sync_gate_is_idle(&g));
	rcu_sync_gate_exit(&g);
	EXPECT_EQ(g.gate_state, GATE_EXIT); // readers may still see it closed
	rcu_barrier();
	EXPECT_EQ(g.gate_state, GATE_IDLE);
}

// Enter, exit, enter, exit: the second writer rides the pending callback,
// whose grace period then has to run once more before the gate opens.
TEST(RcuSyncGate, ReentryReusesThePendingCallback)
{
	rcu_sync_gate g;
	rcu_sync_gate_init(&g);
	rcu_sync_gate_enter(&g);
	rcu_sync_gate_exit(&g);
	rcu_sync_gate_enter(&g);
	EXPECT_EQ(g.gate_state, GATE_EXIT);
	EXPECT_EQ(g.writer_count, 1);
	rcu_sync_gate_exit(&g);
	EXPECT_EQ(g.gate_state, GATE_REPLAY);
	rcu_barrier(); // the callback queues itself again
	EXPECT_EQ(g.gate_state, GATE_EXIT);
	rcu_barrier();
	EXPECT_EQ(g.gate_state, GATE_IDLE);
}

TEST(RcuSyncGate, WriterBackBeforeTheCallbackKeepsItClosed)
{
	rcu_sync_gate g;
	rcu_sync_gate_init(&g);
	rcu_sync_gate_enter(&g);
	rcu_sync_gate_exit(&g);
	rcu_sync_gate_enter(&g);
	rcu_barrier(); // a writer is inside: passed, not idle
	EXPECT_EQ(g.gate_state, GATE_PASSED);
	rcu_sync_gate_exit(&g);
	rcu_sync_gate_teardown(&g); // waits for the pending grace period
	EXPECT_EQ(g.gate_state, GATE_IDLE);
}

TEST(RcuSyncGate, UnmatchedExitWarns)
{
	rcu_sync_gate g;
	rcu_sync_gate_init(&g);
	long before = tarvo_host::warnings();
	rcu_sync_gate_exit(&g);
	EXPECT_GE(tarvo_host::warnings(), before + 2); // idle gate, no writer
	EXPECT_EQ(g.writer_count, 0);
	EXPECT_EQ(g.gate_state, GATE_IDLE);
}

} // namespace
