// Grace-period sequence numbers: the phase and counter encoding, targets,
// the wrap-safe comparisons and the cookie's guard band.
#include <gtest/gtest.h>

#include <cstdint>

#include <tarvo/rcu_seqno.h>

#include "tarvo_host.h"

namespace {

using namespace tarvo;

TEST(RcuSeqno, BeginAndFinishStepOneGracePeriod)
{
	u64 s = 8;
	rcu_seqno_begin(&s);
	EXPECT_EQ(s, 9u);
	EXPECT_EQ(rcu_seqno_phase(s), 1u);
	EXPECT_EQ(rcu_seqno_count(s), 2u);
	rcu_seqno_set_phase(&s, 2); // the second phase of a sleepable grace period
	EXPECT_EQ(s, 10u);
	rcu_seqno_finish(&s);
	EXPECT_EQ(s, 12u);
	EXPECT_EQ(rcu_seqno_phase(s), 0u);
	long warnings = tarvo_host::warnings();
	rcu_seqno_finish(&s); // finishing an idle word is a fault
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
}

// A snapshot taken while a grace period runs must wait for the next whole
// one; an idle word needs just one.
TEST(RcuSeqno, TargetCoversAFullGracePeriod)
{
	struct {
		u64 word, target;
	} cases[] = {
		{ 0, 4 }, { 1, 8 }, { 2, 8 }, { 3, 8 }, { 4, 8 }, { 5, 12 }, { ~0ULL - 3, 0 }, { ~0ULL - 2, 4 },
	};
	for (auto& c : cases) {
		u64 w = c.word;
		EXPECT_EQ(rcu_seqno_target(&w), c.target) << "word " << c.word;
		EXPECT_EQ(rcu_seqno_phase(rcu_seqno_target(&w)), 0u);
	}
}

TEST(RcuSeqno, ComparisonsSurviveWrap)
{
	struct {
		u64 cur, s;
		bool reached;
	} cases[] = {
		{ 8, 8, true }, { 9, 8, true }, { 7, 8, false }, { 0, ~0ULL - 3, true }, { ~0ULL - 3, 4, false },
		{ 4, ~0ULL - 3, true },
	};
	for (auto& c : cases) {
		u64 w = c.cur;
		EXPECT_EQ(rcu_seqno_reached(&w, c.s), c.reached) << c.cur << " vs " << c.s;
	}
	EXPECT_TRUE(rcu_seqno_gp_ended(4, 8));
	EXPECT_FALSE(rcu_seqno_gp_ended(4, 5)); // only begun
	EXPECT_TRUE(rcu_seqno_gp_begun(4, 5));
	EXPECT_FALSE(rcu_seqno_gp_begun(5, 8)); // the one seen running ended; none new
	EXPECT_TRUE(rcu_seqno_gp_begun(5, 9));
	EXPECT_TRUE(rcu_seqno_gp_ended(~0ULL - 2, 4)); // across the wrap
}

// A cookie up to ten values ahead is pending; anything else is complete,
// including a counter that wrapped far past it.
TEST(RcuSeqno, ExactReachGuardsTenValuesBelow)
{
	const u64 cookie = 100;
	for (u64 cur = 80; cur < 120; cur++) {
		bool pending = cur >= cookie - 10 && cur < cookie;
		EXPECT_EQ(rcu_seqno_reached_exact(&cur, cookie), !pending) << cur;
	}
	u64 wrapped_far = cookie + (1ULL << 63) + 5;
	EXPECT_TRUE(rcu_seqno_reached_exact(&wrapped_far, cookie));
	u64 near_wrap = 3;
	EXPECT_FALSE(rcu_seqno_reached_exact(&near_wrap, 8)); // 8 - 10 wraps below zero
	EXPECT_TRUE(rcu_seqno_reached_exact(&near_wrap, RCU_COOKIE_COMPLETED));
}

} // namespace
