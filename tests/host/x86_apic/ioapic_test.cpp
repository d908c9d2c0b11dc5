// IO-APIC registration (address and GSI-range conflicts, unique IDs, dead
// register windows), the trigger and polarity rules of source entries,
// and redirection entries composed from MSI messages.
#include <gtest/gtest.h>

#include <asm/io_apic.h>

#include "apic_host_support.h"

using namespace tarvo;

namespace {

struct IoApic : ::testing::Test {
	ioapic_domain_cfg cfg = { IOAPIC_DOMAIN_DYNAMIC, &ioapic_domain_ops };
	void SetUp() override { apic_host::reset_all(); }
};

TEST_F(IoApic, Registration)
{
	apic_host::ioapic_fake(0, 0, 24);
	ASSERT_EQ(ioapic_register(0, 0xfec00000, 0, &cfg), 0);
	EXPECT_EQ(ioapics[0].gsi_end, 23u);
	EXPECT_EQ(gsi_top, 24u);
	EXPECT_NE(apic_host::log().find("IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23\n"), std::string::npos);

	EXPECT_EQ(ioapic_register(1, 0xfec00000, 24, &cfg), -17);
	EXPECT_NE(apic_host::log().find("address 0xfec00000 conflicts with IOAPIC0\n"), std::string::npos);
	EXPECT_EQ(ioapic_register(1, 0, 24, &cfg), -22);

	apic_host::ioapic_fake(1, 1, 8);
	EXPECT_EQ(ioapic_register(1, 0xfec01000, 20, &cfg), -28);
	EXPECT_NE(apic_host::log().find("GSI range [20-27] for new IOAPIC conflicts with GSI[0-23]\n"), std::string::npos);
	EXPECT_EQ(nr_ioapics, 1);

	ASSERT_EQ(ioapic_register(1, 0xfec01000, 24, &cfg), 0);
	EXPECT_EQ(ioapic_find_by_gsi(30), 1);
	EXPECT_EQ(ioapic_gsi_pin(1, 30), 6u);
	EXPECT_EQ(ioapic_find_by_gsi(40), -1);
	EXPECT_NE(apic_host::log().find("ERROR: Unable to locate IOAPIC for GSI 40\n"), std::string::npos);
	EXPECT_EQ(dynirq_lower_bound(0), 32);
}

TEST_F(IoApic, DeadWindow)
{
	apic_host::fake_ioapics[0].regs[0] = apic_host::fake_ioapics[0].regs[1] = apic_host::fake_ioapics[0].regs[2] = ~0u;
	EXPECT_EQ(ioapic_register(0, 0xfec00000, 0, &cfg), -19);
	EXPECT_EQ(nr_ioapics, 0);
}

// A firmware ID already taken: the register's ID when free, else the
// lowest free one, written into the register.
TEST_F(IoApic, UniqueIds)
{
	apic_host::ioapic_fake(0, 0, 24);
	apic_host::ioapic_fake(1, 3, 24);
	apic_host::ioapic_fake(2, 3, 24);
	ASSERT_EQ(ioapic_register(0, 0xfec00000, 0, &cfg), 0);
	ASSERT_EQ(ioapic_register(0, 0xfec01000, 24, &cfg), 0);
	EXPECT_EQ(ioapics[1].apicid, 3);
	ASSERT_EQ(ioapic_register(0, 0xfec02000, 48, &cfg), 0);
	EXPECT_EQ(ioapics[2].apicid, 1);
	EXPECT_EQ(apic_host::fake_ioapics[2].regs[0] >> 24, 1u);
}

TEST_F(IoApic, SourceEntryRules)
{
	mp_bus_mark_not_pci(0, true);
	struct {
		u8 bus;
		u16 flags;
		bool level, low;
	} cases[] = {
		{ 0, 0, false, false },				  // ISA default
		{ 1, 0, true, true },				  // PCI default
		{ 0, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, true, true },
		{ 1, MP_IRQTRIG_EDGE | MP_IRQPOL_ACTIVE_HIGH, false, false },
		{ 0, MP_IRQTRIG_RESERVED | MP_IRQPOL_RESERVED, true, true }, // reserved: level, low
	};
	for (auto& c : cases) {
		apic_host::log_clear();
		mp_irq_entries = 0;
		mp_irq_entry e = { MP_INTSRC, mp_INT, c.flags, c.bus, 5, 0, 5 };
		mp_irq_add(&e);
		EXPECT_EQ(ioapic_irq_is_level(0), c.level) << c.flags;
		EXPECT_EQ(ioapic_irq_is_low(0), c.low) << c.flags;
	}
	EXPECT_NE(apic_host::log().find("IOAPIC: Invalid trigger mode 2 defaulting to level\n"), std::string::npos);
	EXPECT_NE(apic_host::log().find("IOAPIC: Invalid polarity: 2, defaulting to low\n"), std::string::npos);
}

TEST_F(IoApic, DuplicateSourceEntryKeptOnce)
{
	mp_irq_entry e = { MP_INTSRC, mp_INT, 0, 0, 4, 0, 4 };
	mp_irq_add(&e);
	mp_irq_add(&e);
	EXPECT_EQ(mp_irq_entries, 1);
}

TEST_F(IoApic, EntryFromMsiMessage)
{
	struct {
		u32 address_lo, data;
		bool level, low, masked;
		u64 entry;
	} cases[] = {
		// Vector 0x30 to APIC 0, edge, high.
		{ 0xfee00000, 0x30, false, false, false, 0x30 },
		// Vector 0x41 to APIC 3, level, low, masked.
		{ 0xfee03000, 0x41, true, true, true, 0x0300000000000000ULL | 0x41 | (1u << 13) | (1u << 15) | (1u << 16) },
		// Logical destination, extended destination bits 8-14 (0x12 -> bits 49-55).
		{ 0xfee34000 | (0x12 << 5) | (1u << 2), 0x22, false, false, false,
		  0x3400000000000000ULL | (0x12ULL << 49) | (1u << 11) | 0x22 },
		// ExtINT delivery from the data word.
		{ 0xfee00000, 0x700, false, false, false, 0x700 },
	};
	for (auto& c : cases)
		EXPECT_EQ(ioapic_entry_from_msi(c.address_lo, c.data, c.level, c.low, c.masked), c.entry) << std::hex << c.address_lo;
}

} // namespace
