// Translation-cache decisions: PCID slot hand-out and reuse, what a flush
// request makes a CPU do, and the flush-ceiling setting.
#include <gtest/gtest.h>
#include <cstring>

#include <asm/tlbflush.h>
#include <tarvo/errno.h>

#include "tarvo_host.h"

namespace tarvo {
namespace {

// A CPU right after start-up: the kernel's space (id 1) in slot 0.
cpu_translation_state fresh_cpu()
{
	cpu_translation_state s = {};
	s.next_slot = 1;
	s.slots[0] = { 1, 1 };
	return s;
}

slot_choice switch_to(cpu_translation_state* s, u64 id, u64 gen)
{
	slot_choice c = tlb_choose_slot(s, id, gen, true, false);
	if (c.flush)
		s->slots[c.slot] = { id, gen };
	s->loaded_slot = c.slot;
	return c;
}

TEST(TlbSlots, RoundRobinAndReuse)
{
	cpu_translation_state s = fresh_cpu();
	const u16 expect[] = { 1, 2, 3, 4, 5, 0, 1 };
	for (u64 id = 10; id < 17; id++) {
		slot_choice c = switch_to(&s, id, 1);
		EXPECT_EQ(c.slot, expect[id - 10]) << id;
		EXPECT_TRUE(c.flush);
	}
	// Space 14 still owns slot 5 at its generation: no flush.
	slot_choice c = switch_to(&s, 14, 1);
	EXPECT_EQ(c.slot, 5);
	EXPECT_FALSE(c.flush);
	// Behind by a generation: same slot, flushed.
	c = switch_to(&s, 14, 2);
	EXPECT_EQ(c.slot, 5);
	EXPECT_TRUE(c.flush);
	// Space 10 lost slot 1 to space 16: a new slot, flushed.
	c = switch_to(&s, 10, 1);
	EXPECT_EQ(c.slot, 2);
	EXPECT_TRUE(c.flush);
}

TEST(TlbSlots, WithoutPcidAlwaysSlotZeroAndFlush)
{
	cpu_translation_state s = fresh_cpu();
	for (u64 id : { 1, 10, 1 }) {
		slot_choice c = tlb_choose_slot(&s, id, 1, false, false);
		EXPECT_EQ(c.slot, 0);
		EXPECT_TRUE(c.flush);
	}
}

TEST(TlbSlots, StaleOthersAreForgotten)
{
	cpu_translation_state s = fresh_cpu();
	switch_to(&s, 10, 1);
	switch_to(&s, 11, 1);
	s.others_stale = true;
	slot_choice c = tlb_choose_slot(&s, 10, 1, true, true);
	EXPECT_TRUE(c.flush); // its old slot was cleared
	EXPECT_FALSE(s.others_stale);
	EXPECT_EQ(s.slots[2].ctx_id, 11u); // the loaded one stays
	EXPECT_EQ(s.slots[0].ctx_id, 0u);
}

TEST(TlbFlushDecide, Table)
{
	const struct {
		u64 local, req;
		bool whole;
		u64 mm;
		flush_kind kind;
	} rows[] = {
		{ 4, 5, false, 5, FLUSH_PARTIAL }, // the next step exactly
		{ 4, 5, false, 6, FLUSH_FULL },	   // 6 came meanwhile: one full flush up to 6
		{ 6, 6, false, 6, FLUSH_NONE },	   // the second request finds it done
		{ 5, 4, false, 5, FLUSH_NONE },	   // older than the slot
		{ 4, 5, true, 5, FLUSH_FULL },	   // a whole-space request
		{ 4, 0, true, 5, FLUSH_FULL },	   // deferred batch: generation 0
		{ 5, 0, true, 5, FLUSH_NONE },
	};
	for (const auto& r : rows)
		EXPECT_EQ(tlb_flush_decide(r.local, r.req, r.whole, r.mm), r.kind) << r.local << " " << r.req << " " << r.mm;
}

TEST(TlbCeiling, DebugFileWrites)
{
	EXPECT_EQ(tlb_single_page_flush_ceiling, 33u);
	EXPECT_EQ(tlb_ceiling_store("-1\n", 3), -EINVAL);
	EXPECT_EQ(tlb_ceiling_store("many", 4), -EINVAL);
	EXPECT_EQ(tlb_single_page_flush_ceiling, 33u);
	EXPECT_EQ(tlb_ceiling_store("0x40\n", 5), 5);
	EXPECT_EQ(tlb_single_page_flush_ceiling, 64u);
	EXPECT_EQ(tlb_ceiling_store("33", 2), 2);
}

} // namespace
} // namespace tarvo
