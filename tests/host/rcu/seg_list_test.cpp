// The segmented callback list, driven the way a CPU drives it (queue,
// accelerate to the next grace period, advance as grace periods end, take
// out and run what is done, entrain a barrier, hand callbacks to another
// list) against a model: no callback runs before the grace period it was
// assigned has ended, callbacks run in the order they were queued, a
// barrier runs after everything queued before it, and the segment tails
// and counts always describe the list.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <tarvo/rcu_seg_list.h>
#include <tarvo/rcu_seqno.h>

#include "tarvo_host.h"

namespace {

using namespace tarvo;

struct Cb {
	rcu_callback head;
	int id;
	u64 needs; // grace period that must end first; 0: none assigned yet
	bool ran;
	bool barrier;
};

Cb* cb_of(rcu_callback* h) { return reinterpret_cast<Cb*>(reinterpret_cast<char*>(h) - offsetof(Cb, head)); }

// The tails and counts agree with a walk of the list.
void check_shape(const rcu_seg_list& l)
{
	rcu_callback* const* link = &l.head;
	long seen = 0;
	for (int seg = 0; seg < RCU_CBLIST_NSEGS; seg++) {
		long n = 0;
		while (link != l.tails[seg]) {
			ASSERT_NE(*link, nullptr) << "segment " << seg << " tail is not on the list";
			link = &(*link)->next;
			n++;
		}
		EXPECT_EQ(n, l.seg_counts[seg]) << "segment " << seg;
		seen += n;
	}
	EXPECT_EQ(*link, nullptr) << "callbacks past the last tail";
	EXPECT_EQ(seen, l.len);
}

std::vector<Cb*> run_done(rcu_seg_list* l)
{
	rcu_cb_list done;
	rcu_cb_list_init(&done);
	rcu_seg_list_extract_done_cbs(l, &done);
	std::vector<Cb*> ran;
	while (rcu_callback* h = rcu_cb_list_dequeue(&done))
		ran.push_back(cb_of(h));
	rcu_seg_list_add_len(l, -static_cast<long>(ran.size()));
	return ran;
}

TEST(RcuSegList, EmptyListOperations)
{
	rcu_seg_list l;
	rcu_seg_list_init(&l);
	Cb barrier{};
	EXPECT_FALSE(rcu_seg_list_entrain(&l, &barrier.head));
	EXPECT_FALSE(rcu_seg_list_accelerate(&l, 4));
	EXPECT_FALSE(rcu_seg_list_ready_cbs(&l));
	EXPECT_FALSE(rcu_seg_list_pend_cbs(&l));
	u64 gp;
	EXPECT_FALSE(rcu_seg_list_nextgp(&l, &gp));
	check_shape(l);
	rcu_seg_list_disable(&l);
	EXPECT_FALSE(rcu_seg_list_is_enabled(&l));
}

TEST(RcuSegList, AdvanceMovesOnlyEndedSegments)
{
	rcu_seg_list l;
	rcu_seg_list_init(&l);
	Cb a{}, b{};
	rcu_seg_list_enqueue(&l, &a.head);
	ASSERT_TRUE(rcu_seg_list_accelerate(&l, 8));
	rcu_seg_list_enqueue(&l, &b.head);
	ASSERT_TRUE(rcu_seg_list_accelerate(&l, 12));
	EXPECT_EQ(rcu_seg_list_get_seglen(&l, RCU_WAIT_TAIL), 1);
	EXPECT_EQ(rcu_seg_list_get_seglen(&l, RCU_NEXT_READY_TAIL), 1);
	// b already waits for an older number than 16 in NEXT_READY: nothing to merge.
	EXPECT_FALSE(rcu_seg_list_accelerate(&l, 16));

	rcu_seg_list_advance(&l, 7); // before WAIT's number: nothing moves
	EXPECT_FALSE(rcu_seg_list_ready_cbs(&l));
	rcu_seg_list_advance(&l, 8); // equal: WAIT is done, NEXT_READY moves up
	EXPECT_EQ(rcu_seg_list_get_seglen(&l, RCU_DONE_TAIL), 1);
	EXPECT_EQ(rcu_seg_list_get_seglen(&l, RCU_WAIT_TAIL), 1);
	u64 next;
	ASSERT_TRUE(rcu_seg_list_nextgp(&l, &next));
	EXPECT_EQ(next, 12u);
	check_shape(l);

	auto ran = run_done(&l);
	ASSERT_EQ(ran.size(), 1u);
	EXPECT_EQ(ran[0], &a);
	check_shape(l);
	rcu_seg_list_advance(&l, 12);
	ran = run_done(&l);
	ASSERT_EQ(ran.size(), 1u);
	EXPECT_EQ(ran[0], &b);
	// Nothing left: every tail is back at the head.
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
		EXPECT_EQ(l.tails[i], &l.head);
	EXPECT_EQ(l.len, 0);
}

TEST(RcuSegList, BarrierOnAllDoneListGoesLastInDone)
{
	rcu_seg_list l;
	rcu_seg_list_init(&l);
	Cb a{}, barrier{};
	rcu_seg_list_enqueue(&l, &a.head);
	ASSERT_TRUE(rcu_seg_list_accelerate(&l, 4));
	rcu_seg_list_advance(&l, 4);
	ASSERT_TRUE(rcu_seg_list_entrain(&l, &barrier.head));
	EXPECT_EQ(rcu_seg_list_get_seglen(&l, RCU_DONE_TAIL), 2);
	EXPECT_FALSE(rcu_seg_list_pend_cbs(&l));
	auto ran = run_done(&l);
	ASSERT_EQ(ran.size(), 2u);
	EXPECT_EQ(ran[1], &barrier);
}

// While taken-out callbacks run, the length counts them; putting back the
// ones not run restores the count.
TEST(RcuSegList, PartialInvocationPutsTheRestBack)
{
	rcu_seg_list l;
	rcu_seg_list_init(&l);
	Cb cbs[5]{};
	for (auto& c : cbs)
		rcu_seg_list_enqueue(&l, &c.head);
	ASSERT_TRUE(rcu_seg_list_accelerate(&l, 4));
	Cb late{};
	rcu_seg_list_enqueue(&l, &late.head);
	rcu_seg_list_advance(&l, 4);
	rcu_cb_list done;
	rcu_cb_list_init(&done);
	rcu_seg_list_extract_done_cbs(&l, &done);
	EXPECT_EQ(done.len, 5);
	EXPECT_EQ(l.len, 6);
	EXPECT_GT(l.len, rcu_seg_list_n_segment_cbs(&l));
	(void)rcu_cb_list_dequeue(&done);
	(void)rcu_cb_list_dequeue(&done);
	rcu_seg_list_insert_done_cbs(&l, &done);
	rcu_seg_list_add_len(&l, -2);
	EXPECT_EQ(l.len, rcu_seg_list_n_segment_cbs(&l));
	check_shape(l);
	EXPECT_EQ(cb_of(rcu_seg_list_first_cb(&l)), &cbs[2]);
	EXPECT_EQ(cb_of(rcu_seg_list_first_pend_cb(&l)), &late);
}

// A CPU's life in random steps, with a second list that adopts callbacks
// now and then (as a surviving CPU adopts a dead one's).
class Model {
public:
	explicit Model(unsigned seed) : rng_(seed)
	{
		rcu_seg_list_init(&lists_[0]);
		rcu_seg_list_init(&lists_[1]);
	}

	~Model()
	{
		for (auto* c : cbs_)
			delete c;
	}

	void step()
	{
		rcu_seg_list* l = &lists_[rng_() % 2];
		switch (rng_() % 8) {
		case 0:
		case 1:
			enqueue(l);
			break;
		case 2:
			accelerate(l);
			break;
		case 3:
			next_phase();
			break;
		case 4:
			rcu_seg_list_advance(l, gp_);
			break;
		case 5:
			invoke(l);
			break;
		case 6:
			entrain(l);
			break;
		case 7:
			merge();
			break;
		}
		check_shape(lists_[0]);
		check_shape(lists_[1]);
	}

	// Ends grace periods until everything has run.
	void drain()
	{
		for (int round = 0; round < 8; round++) {
			for (auto& l : lists_) {
				accelerate(&l);
				rcu_seg_list_advance(&l, gp_);
				invoke(&l);
			}
			next_phase();
		}
		for (auto& l : lists_)
			EXPECT_EQ(l.len, 0);
		for (auto* c : cbs_)
			EXPECT_TRUE(c->ran) << "callback " << c->id << " never ran";
	}

private:
	void next_phase()
	{
		if (rcu_seqno_phase(gp_))
			rcu_seqno_finish(&gp_);
		else
			rcu_seqno_begin(&gp_);
	}

	void enqueue(rcu_seg_list* l)
	{
		Cb* c = new Cb{};
		c->id = static_cast<int>(cbs_.size());
		cbs_.push_back(c);
		before_.emplace_back();
		rcu_seg_list_enqueue(l, &c->head);
	}

	static std::vector<Cb*> segment(const rcu_seg_list& l, int seg)
	{
		std::vector<Cb*> out;
		rcu_callback* const* from = seg ? l.tails[seg - 1] : &l.head;
		for (rcu_callback* h = *from; h && &h->next != l.tails[seg]; h = h->next)
			out.push_back(cb_of(h));
		if (!rcu_seg_list_segempty(&l, seg))
			out.push_back(cb_of(reinterpret_cast<rcu_callback*>(reinterpret_cast<char*>(l.tails[seg]) -
									      offsetof(rcu_callback, next))));
		return out;
	}

	// What the tree does: the next full grace period from now; callbacks
	// that had no number get it.
	void accelerate(rcu_seg_list* l)
	{
		u64 s = rcu_seqno_target(&gp_);
		std::vector<Cb*> fresh = segment(*l, RCU_NEXT_TAIL);
		if (!rcu_seg_list_accelerate(l, s))
			return;
		for (Cb* c : fresh)
			c->needs = s;
	}

	void invoke(rcu_seg_list* l)
	{
		for (Cb* c : run_done(l)) {
			EXPECT_FALSE(c->ran);
			c->ran = true;
			if (!c->barrier) {
				EXPECT_NE(c->needs, 0u) << "callback " << c->id << " ran without a grace period";
				EXPECT_TRUE(rcu_seqno_done_at(gp_, c->needs))
					<< "callback " << c->id << " ran before grace period " << c->needs << " ended (at "
					<< gp_ << ")";
			}
			for (Cb* earlier : before_[static_cast<size_t>(c->id)])
				EXPECT_TRUE(earlier->ran) << "barrier " << c->id << " ran before callback " << earlier->id;
		}
	}

	void entrain(rcu_seg_list* l)
	{
		Cb* b = new Cb{};
		b->id = static_cast<int>(cbs_.size());
		b->barrier = true;
		std::vector<Cb*> queued;
		for (rcu_callback* h = l->head; h; h = h->next)
			queued.push_back(cb_of(h));
		if (!rcu_seg_list_entrain(l, &b->head)) {
			EXPECT_EQ(l->len, 0);
			delete b;
			return;
		}
		cbs_.push_back(b);
		before_.push_back(queued);
	}

	// Pending callbacks of the adopted list lose their number.
	void merge()
	{
		for (int seg = RCU_WAIT_TAIL; seg < RCU_CBLIST_NSEGS; seg++)
			for (Cb* c : segment(lists_[1], seg))
				c->needs = 0;
		rcu_seg_list_merge(&lists_[0], &lists_[1]);
		EXPECT_EQ(lists_[1].len, 0);
	}

	std::mt19937 rng_;
	rcu_seg_list lists_[2];
	std::vector<Cb*> cbs_;
	std::vector<std::vector<Cb*>> before_; // per id: what a barrier must follow
	u64 gp_ = 0;
};

TEST(RcuSegList, RandomLifeKeepsTheGuarantees)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		Model m(seed);
		for (int i = 0; i < 2000; i++)
			m.step();
		m.drain();
		if (HasFailure())
			FAIL() << "seed " << seed;
	}
}

} // namespace
