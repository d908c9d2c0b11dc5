// The EEVDF run queue: weight tables, virtual deltas against exact
// arithmetic, the pick against a brute-force scan, the average and its
// rebase, lag and placement, including total weights past 32 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernel/sched/fair.h"

namespace tarvo {
namespace {

using u128 = unsigned __int128;

fair_entity make_entity(int nice)
{
	fair_entity e{};
	e.load.weight = static_cast<u64>(fair_nice_weights[nice + 20]) << 10;
	e.load.weight_inverse = fair_nice_inverses[nice + 20];
	e.slice = 700000;
	RB_CLEAR_NODE(&e.tree_node);
	return e;
}

TEST(FairWeights, TablesMatchTheirDefinition)
{
	int off_by_one = 0;
	for (int i = 0; i < 40; i++) {
		double exact = 4294967296.0 / fair_nice_weights[i];
		double diff = std::fabs(fair_nice_inverses[i] - std::round(exact));
		EXPECT_LE(diff, 1.0) << "nice " << i - 20;
		off_by_one += diff != 0.0;
		if (i > 0) {
			// Each nice step is about 1.25 in weight.
			double ratio = static_cast<double>(fair_nice_weights[i - 1]) / fair_nice_weights[i];
			EXPECT_NEAR(ratio, 1.25, 0.06) << "nice " << i - 20;
		}
	}
	EXPECT_EQ(off_by_one, 4);
	EXPECT_EQ(fair_nice_weights[20], 1024u);
	EXPECT_EQ(fair_nice_weights[25], 335u);
	EXPECT_EQ(fair_nice_inverses[20], 4194304u);
}

TEST(FairCalcDelta, NiceZeroRunsAtRealTime)
{
	fair_entity e = make_entity(0);
	EXPECT_EQ(fair_calc_delta(123456789, &e), 123456789u);
}

TEST(FairCalcDelta, AgainstExact128BitReference)
{
	std::mt19937_64 rng(14);
	for (int i = 0; i < 20000; i++) {
		fair_entity e{};
		// Table weights, arbitrary weights and the smallest ones, scaled.
		u64 w;
		switch (i % 3) {
		case 0: w = fair_nice_weights[rng() % 40]; break;
		case 1: w = 2 + rng() % 200000; break;
		default: w = 2 + rng() % 16; break;
		}
		e.load.weight = w << 10;
		u64 delta = rng() >> (rng() % 40);
		delta &= (1ULL << 48) - 1;
		u64 got = fair_calc_delta(delta, &e);
		u128 exact = (static_cast<u128>(delta) << 20) / e.load.weight;
		u128 diff = got > exact ? got - exact : exact - got;
		// The inverse is truncated to 32 bits: the error is a tiny
		// fraction of the result.
		EXPECT_LE(diff, exact / (1 << 14) + 1) << "weight " << w << " delta " << delta;
		EXPECT_LE(static_cast<u128>(got), exact) << "never more than the exact value";
	}
}

// --- Fixture: a queue of heap-allocated entities ----------------------------------

struct queue_fixture {
	fair_rq q;
	std::vector<std::unique_ptr<fair_entity>> entities;

	queue_fixture() { fair_rq_init(&q); }

	fair_entity* add(int nice, u64 vtime, u64 deadline, bool in_tree = true)
	{
		entities.push_back(std::make_unique<fair_entity>(make_entity(nice)));
		fair_entity* e = entities.back().get();
		e->vtime = vtime;
		e->vdeadline = deadline;
		e->queued = 1;
		q.nr_entities++;
		if (in_tree)
			fair_tree_insert(&q, e);
		return e;
	}
};

// Eligibility straight from the definition: vtime not ahead of the average
// of every queued entity's vtime, by exact rational comparison.
bool brute_eligible(const std::vector<fair_entity*>& queued, u64 base, u64 vtime)
{
	__int128 sum = 0, weight = 0;
	for (fair_entity* e : queued) {
		__int128 w = fair_entity_weight(e);
		sum += static_cast<__int128>(static_cast<s64>(e->vtime - base)) * w;
		weight += w;
	}
	return sum >= static_cast<__int128>(static_cast<s64>(vtime - base)) * weight;
}

// The pick rule: the current entity while eligible and protected; else
// the eligible entity with the earliest deadline (the first inserted among
// equals), the current one winning only with a strictly earlier deadline.
fair_entity* brute_pick(const std::vector<fair_entity*>& tree_order, fair_entity* curr, u64 base)
{
	std::vector<fair_entity*> queued = tree_order;
	if (curr && curr->queued)
		queued.push_back(curr);
	if (queued.size() == 1)
		return queued[0];
	if (curr && (!curr->queued || !brute_eligible(queued, base, curr->vtime)))
		curr = nullptr;
	if (curr && curr->lag == static_cast<s64>(curr->vdeadline))
		return curr;
	fair_entity* best = nullptr;
	for (fair_entity* e : tree_order) {
		if (!brute_eligible(queued, base, e->vtime))
			continue;
		if (!best || static_cast<s64>(e->vdeadline - best->vdeadline) < 0)
			best = e;
	}
	if (!best)
		return curr;
	if (curr && static_cast<s64>(curr->vdeadline - best->vdeadline) < 0)
		return curr;
	return best;
}

// Checks the cached leftmost node and every node's subtree minima.
void check_tree(const fair_rq& q)
{
	std::function<void(rb_tree_node*)> walk = [&](rb_tree_node* node) {
		if (!node)
			return;
		walk(node->left);
		walk(node->right);
		fair_entity* e = rb_entry(node, fair_entity, tree_node);
		u64 mv = e->vtime, ms = e->slice;
		for (rb_tree_node* c : { node->left, node->right }) {
			if (!c)
				continue;
			fair_entity* ce = rb_entry(c, fair_entity, tree_node);
			if (static_cast<s64>(ce->subtree_min_vtime - mv) < 0)
				mv = ce->subtree_min_vtime;
			ms = std::min(ms, ce->subtree_min_slice);
		}
		ASSERT_EQ(e->subtree_min_vtime, mv);
		ASSERT_EQ(e->subtree_min_slice, ms);
	};
	walk(q.timeline.root.node);
	rb_tree_node* first = q.timeline.root.node;
	while (first && first->left)
		first = first->left;
	ASSERT_EQ(q.timeline.leftmost, first);
}

TEST(FairPick, AgreesWithBruteForceOverRandomQueues)
{
	std::mt19937_64 rng(1414);
	for (int round = 0; round < 3000; round++) {
		queue_fixture f;
		// Start somewhere near the wrap of 64-bit virtual time.
		u64 origin = (round % 2) ? ~0ULL - (rng() % (1ULL << 30)) : rng() % (1ULL << 40);
		f.q.vtime_base = origin;
		int n = 1 + static_cast<int>(rng() % 40);
		std::vector<fair_entity*> tree_order;
		for (int i = 0; i < n; i++) {
			u64 vtime = origin + rng() % 50000000;
			u64 deadline = vtime + 1 + rng() % 30000000;
			if (i && rng() % 8 == 0)
				deadline = tree_order[rng() % tree_order.size()]->vdeadline; // ties
			int nice = static_cast<int>(rng() % 40) - 20;
			tree_order.push_back(f.add(nice, vtime, deadline));
		}
		// Some removals keep the tree's shape changing.
		for (int i = 0; i < n / 4; i++) {
			size_t k = rng() % tree_order.size();
			fair_tree_remove(&f.q, tree_order[k]);
			tree_order[k]->queued = 0;
			f.q.nr_entities--;
			tree_order.erase(tree_order.begin() + static_cast<long>(k));
		}
		check_tree(f.q);

		fair_entity* curr = nullptr;
		if (rng() % 3) {
			u64 vtime = origin + rng() % 50000000;
			curr = f.add(static_cast<int>(rng() % 40) - 20, vtime, vtime + 1 + rng() % 30000000, false);
			if (rng() % 2)
				curr->lag = static_cast<s64>(curr->vdeadline); // protected
			if (rng() % 5 == 0) {
				curr->queued = 0; // it went to sleep
				f.q.nr_entities--;
			}
			f.q.curr = curr;
		}
		if (tree_order.empty() && !(curr && curr->queued))
			continue;
		// Tie order: the brute force scans in insertion order, which is
		// the tree's order among equal deadlines.
		fair_entity* expected = brute_pick(tree_order, curr, f.q.vtime_base);
		ASSERT_EQ(fair_pick_earliest_eligible(&f.q), expected) << "round " << round;

		// Rebasing moves the base onto the average and changes no answer.
		u64 avg = fair_avg_vtime(&f.q);
		EXPECT_EQ(fair_rebase_vtime(&f.q), avg);
		EXPECT_EQ(fair_avg_vtime(&f.q), avg);
		ASSERT_EQ(fair_pick_earliest_eligible(&f.q), expected) << "round " << round << " after rebase";
	}
}

TEST(FairPick, SingleEntityIsReturnedWithoutEligibility)
{
	queue_fixture f;
	fair_entity* e = f.add(0, 5000, 9000);
	EXPECT_EQ(fair_pick_earliest_eligible(&f.q), e);
}

TEST(FairAverage, EmptyTreeRebasesOntoTheCurrentEntity)
{
	queue_fixture f;
	fair_entity* c = f.add(3, 123456789, 200000000, false);
	f.q.curr = c;
	EXPECT_EQ(fair_rebase_vtime(&f.q), 123456789u);
	EXPECT_EQ(f.q.vtime_base, 123456789u);
	EXPECT_TRUE(fair_entity_eligible(&f.q, c));
}

TEST(FairAverage, EntityExactlyAtTheAverageIsEligible)
{
	queue_fixture f;
	f.add(0, 1000, 5000);
	f.add(0, 3000, 6000);
	EXPECT_TRUE(fair_vtime_eligible(&f.q, 2000));
	EXPECT_FALSE(fair_vtime_eligible(&f.q, 2001));
}

struct lag_case {
	int nice;
	u64 slice;
	s64 raw_lag;
	s64 expected;
};

TEST(FairLag, ClampedToTwiceTheSliceOrOneTick)
{
	const s64 tick = 10000000;
	const lag_case cases[] = {
		{ 0, 700000, 3 * tick, tick },
		{ 0, 700000, -3 * tick, -tick },
		{ 0, 700000, tick / 2, tick / 2 },
		{ 0, 8000000, 3 * tick, 16000000 },
		{ 19, 700000, 1LL << 40, static_cast<s64>((static_cast<u128>(tick) << 20) / (15 << 10)) },
		{ -20, 700000, -(1LL << 40), -static_cast<s64>((static_cast<u128>(tick) * 1024) / 88761) },
	};
	for (const lag_case& c : cases) {
		fair_entity e = make_entity(c.nice);
		e.load.weight_inverse = 0; // computed the way fair_calc_delta does
		e.slice = c.slice;
		e.vtime = 1ULL << 50;
		s64 got = fair_entity_lag(e.vtime + static_cast<u64>(c.raw_lag), &e);
		// The inverse arithmetic may be one unit short of the exact bound.
		EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.expected), 2.0) << "nice " << c.nice;
	}
}

TEST(FairPlace, ZeroLagJoinsAtTheAverageWithHalfASliceWhenNew)
{
	queue_fixture f;
	f.add(0, 10000, 800000);
	f.add(0, 30000, 900000);
	fair_entity e = make_entity(0);
	fair_place_entity(&f.q, &e, 0);
	EXPECT_EQ(e.vtime, 20000u);
	EXPECT_EQ(e.vdeadline, 20000u + 700000);
	EXPECT_TRUE(fair_entity_eligible(&f.q, &e));

	fair_entity n = make_entity(0);
	fair_place_entity(&f.q, &n, ENQUEUE_INITIAL_FLAG);
	EXPECT_EQ(n.vdeadline, n.vtime + 350000);
}

TEST(FairPlace, LagIsInflatedAndSurvivesJoiningTheAverage)
{
	for (s64 lag : { 4000000LL, -4000000LL }) {
		queue_fixture f;
		f.add(0, 1000000, 2000000);
		f.add(5, 3000000, 9000000);
		fair_entity* e = f.add(0, 0, 0, false);
		f.q.nr_entities--;
		e->lag = lag;
		u64 avg = fair_avg_vtime(&f.q);
		s64 total = f.q.avg_weight;
		fair_place_entity(&f.q, e, 0);
		EXPECT_EQ(static_cast<s64>(avg - e->vtime), lag * (total + 1024) / total);
		fair_tree_insert(&f.q, e);
		f.q.nr_entities++;
		// Measured against the new average, the entity has its old lag.
		EXPECT_NEAR(static_cast<double>(static_cast<s64>(fair_avg_vtime(&f.q) - e->vtime)),
			    static_cast<double>(lag), 2.0);
	}
}

TEST(FairPlace, RelativeDeadlineKeepsTheRemainingRequest)
{
	queue_fixture f;
	f.add(0, 5000, 700000);
	fair_entity e = make_entity(0);
	e.vdeadline = 420000; // remaining request, made relative at dequeue
	e.deadline_is_relative = 1;
	fair_place_entity(&f.q, &e, 0);
	EXPECT_EQ(e.vdeadline - e.vtime, 420000u);
	EXPECT_EQ(e.deadline_is_relative, 0);
}

TEST(FairPlace, TotalWeightBeyondThirtyTwoBits)
{
	// 30000 nice -20 entities: the weight sum no longer fits a signed
	// 32-bit divisor, and lag x weight no longer fits 64 bits.
	queue_fixture f;
	fair_entity* heavy = f.add(-20, 1000, 2000);
	f.q.avg_weight = 30000LL * 88761;
	f.q.avg_vtime_sum = static_cast<s64>(heavy->vtime - f.q.vtime_base) * f.q.avg_weight;
	f.q.nr_entities = 30000;
	ASSERT_GT(f.q.avg_weight, 0x7fffffffLL);
	u64 avg = fair_avg_vtime(&f.q);
	EXPECT_EQ(avg, 1000u);
	EXPECT_TRUE(fair_vtime_eligible(&f.q, 1000));
	EXPECT_FALSE(fair_vtime_eligible(&f.q, 1001));

	fair_entity e = make_entity(0);
	e.lag = 1LL << 40;
	fair_place_entity(&f.q, &e, 0);
	s64 total = 30000LL * 88761;
	s64 expected = static_cast<s64>(static_cast<__int128>(1LL << 40) * (total + 1024) / total);
	EXPECT_EQ(static_cast<s64>(avg - e.vtime), expected);
}

TEST(FairDeadline, RenewedOnlyOnceTheRequestIsUsedUp)
{
	queue_fixture f;
	fair_entity* e = f.add(0, 1000, 701000, false);
	f.q.curr = e;
	e->vtime = 700999;
	EXPECT_FALSE(fair_update_deadline(&f.q, e));
	e->vtime = 701000;
	EXPECT_TRUE(fair_update_deadline(&f.q, e));
	EXPECT_EQ(e->vdeadline, 701000u + 700000);
}

TEST(FairBaseSlice, LogarithmicInTheOnlineCpus)
{
	const std::pair<unsigned int, u32> cases[] = { { 1, 700000 },  { 2, 1400000 }, { 3, 1400000 },
						       { 4, 2100000 }, { 7, 2100000 }, { 8, 2800000 },
						       { 64, 2800000 } };
	for (auto [cpus, slice] : cases) {
		fair_update_base_slice(cpus);
		EXPECT_EQ(fair_base_slice_ns, slice) << cpus << " CPUs";
	}
	fair_update_base_slice(1);
}

} // namespace
} // namespace tarvo
