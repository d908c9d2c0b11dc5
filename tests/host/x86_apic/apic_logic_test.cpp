// The local APIC's computations: the stale in-service flush, the error
// message, IPI command words, and x2APIC cluster message packing.
#include <gtest/gtest.h>

#include <asm/apic.h>
#include <asm/irq_vectors.h>

using namespace tarvo;

namespace {

// A local APIC with in-service bits that clear one per end of interrupt.
struct fake_lapic {
	static u32 isr[8];
	static u32 irr[8];
	static unsigned int eois;
	static u32 read(u32 reg)
	{
		if (reg >= APIC_ISR && reg < APIC_ISR + 0x80)
			return isr[(reg - APIC_ISR) / 0x10];
		if (reg >= APIC_IRR && reg < APIC_IRR + 0x80)
			return irr[(reg - APIC_IRR) / 0x10];
		return 0;
	}
	// The highest in-service vector is the one acknowledged.
	static void eoi()
	{
		eois++;
		for (int i = 7; i >= 0; i--)
			if (isr[i]) {
				isr[i] &= ~(1u << (31 - __builtin_clz(isr[i])));
				return;
			}
	}
};
u32 fake_lapic::isr[8];
u32 fake_lapic::irr[8];
unsigned int fake_lapic::eois;

TEST(ApicLogic, StaleBitsFlushed)
{
	fake_lapic::isr[1] = 0x3; // vectors 0x20, 0x21
	fake_lapic::isr[7] = 1u << 31; // 0xff
	fake_lapic::eois = 0;
	EXPECT_EQ(lapic_flush_stale(fake_lapic::read, fake_lapic::eoi), 1u);
	EXPECT_EQ(fake_lapic::eois, 3u);
}

TEST(ApicLogic, StaleRequestNeverClears)
{
	fake_lapic::irr[2] = 1;
	fake_lapic::eois = 0;
	EXPECT_EQ(lapic_flush_stale(fake_lapic::read, fake_lapic::eoi), 512u);
	fake_lapic::irr[2] = 0;
}

TEST(ApicLogic, ErrorMessage)
{
	char buf[256];
	apic_error_format(buf, sizeof(buf), 0, 0x40 | 0x01);
	EXPECT_STREQ(buf, "APIC error on CPU0: 41 : Send CS error : Received illegal vector");
}

TEST(ApicLogic, CommandWords)
{
	EXPECT_EQ(apic_icr_low(0xfd, APIC_DEST_PHYSICAL), 0xfdu);
	// NMI goes out with NMI delivery, never as vector 2.
	EXPECT_EQ(apic_icr_low(NMI_VECTOR, APIC_DEST_ALLBUT), APIC_DEST_ALLBUT | APIC_DM_NMI);
	EXPECT_EQ(apic_icr_low(0xf6, APIC_DEST_SELF), APIC_DEST_SELF | 0xf6);
}

TEST(ApicLogic, ClusterPacking)
{
	struct {
		std::vector<u32> ids;
		std::vector<u32> msgs;
	} cases[] = {
		{ { 0x10, 0x11 }, { 0x10003 } },
		{ { 0x10, 0x23, 0x1f }, { 0x18001, 0x20008 } },
		{ { 0x0 }, { 0x1 } },
		{ {}, {} },
	};
	for (auto& c : cases) {
		x2apic_cluster_msg out[8];
		unsigned int n = x2apic_cluster_pack(c.ids.data(), static_cast<unsigned int>(c.ids.size()), out);
		ASSERT_EQ(n, c.msgs.size());
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(out[i].dest, c.msgs[i]);
	}
	EXPECT_EQ(x2apic_cluster_logical_id(0x35), 0x30020u);
}

} // namespace
