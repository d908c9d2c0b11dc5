// The MP configuration table: the floating pointer's checks, the table
// checks, entry registration bounded by the table's length, and the
// default interrupt wiring of the built-in configurations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/topology_reg.h>

#include "apic_host_support.h"

using namespace tarvo;

namespace {

struct MpTable : ::testing::Test {
	void SetUp() override
	{
		apic_host::reset_all();
		apic_host::ioapic_fake(0, 2, 24);
		topo_register_boot_cpu_apic(0);
	}
};

// A configuration table with the given entries, checksummed.
struct table_builder {
	std::vector<u8> bytes = std::vector<u8>(sizeof(mpc_table));
	void add(const void* entry, size_t len)
	{
		const u8* p = static_cast<const u8*>(entry);
		bytes.insert(bytes.end(), p, p + len);
	}
	mpc_table* finish()
	{
		auto* mpc = reinterpret_cast<mpc_table*>(bytes.data());
		memcpy(mpc->signature, "PCMP", 4);
		mpc->length = static_cast<u16>(bytes.size());
		mpc->spec = 4;
		memcpy(mpc->oem, "TARVO   ", 8);
		memcpy(mpc->productid, "TESTBOARD   ", 12);
		mpc->lapic = 0xfee00000;
		mpc->checksum = 0;
		mpc->checksum = static_cast<u8>(-mp_checksum(mpc, mpc->length));
		return mpc;
	}
};

void add_cpu(table_builder& t, u8 apicid, u8 flags)
{
	mpc_cpu c = {};
	c.type = MP_PROCESSOR;
	c.apicid = apicid;
	c.cpuflag = flags;
	t.add(&c, sizeof(c));
}

void add_bus(table_builder& t, u8 id, const char* type)
{
	mpc_bus b = { MP_BUS, id, { ' ', ' ', ' ', ' ', ' ', ' ' } };
	memcpy(b.bustype, type, strlen(type));
	t.add(&b, sizeof(b));
}

TEST_F(MpTable, FloatingPointerChecks)
{
	struct {
		u8 length, spec;
		bool valid;
	} cases[] = { { 1, 4, true }, { 1, 1, true }, { 1, 2, false }, { 2, 4, false } };
	for (auto& c : cases) {
		mpf_intel f = {};
		memcpy(f.signature, "_MP_", 4);
		f.length = c.length;
		f.specification = c.spec;
		f.checksum = static_cast<u8>(-mp_checksum(&f, 16));
		EXPECT_EQ(mpf_valid(&f), c.valid) << int(c.length) << " " << int(c.spec);
	}
}

TEST_F(MpTable, TableChecks)
{
	table_builder t;
	add_cpu(t, 0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	mpc_table* mpc = t.finish();
	EXPECT_EQ(mp_table_check(mpc), 0);
	EXPECT_NE(apic_host::log().find("MPTABLE: OEM ID: TARVO   \n"), std::string::npos);
	mpc->checksum++;
	EXPECT_EQ(mp_table_check(mpc), -22);
	EXPECT_NE(apic_host::log().find("MPTABLE: checksum error!\n"), std::string::npos);
}

TEST_F(MpTable, EntriesRegistered)
{
	table_builder t;
	add_cpu(t, 0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	add_cpu(t, 1, CPU_ENABLED);
	add_bus(t, 0, "PCI");
	add_bus(t, 1, "ISA");
	mpc_ioapic io = { MP_IOAPIC, 2, 0x20, 1, 0xfec00000 };
	t.add(&io, sizeof(io));
	mpc_intsrc irq = { MP_ENTRY_INTSRC, mp_INT, 0, 1, 4, 2, 4 };
	t.add(&irq, sizeof(irq));
	ASSERT_EQ(mp_table_walk(t.finish(), false), 0);
	EXPECT_EQ(mp_processor_count, 2u);
	EXPECT_NE(apic_host::log().find("Processor #0 (Bootup-CPU)\n"), std::string::npos);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_FALSE(mp_bus_is_not_pci(0));
	EXPECT_TRUE(mp_bus_is_not_pci(1));
	EXPECT_EQ(ioapic_find_isa_pin(4, mp_INT), 4);
	EXPECT_EQ(ioapic_find_isa_apic(4, mp_INT), 0);
}

TEST_F(MpTable, UnknownEntryRejected)
{
	table_builder t;
	add_cpu(t, 0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	u8 bad[8] = { 7 };
	t.add(bad, sizeof(bad));
	EXPECT_EQ(mp_table_walk(t.finish(), false), -22);
	EXPECT_NE(apic_host::log().find("Your mptable is wrong, contact your HW vendor!\n"), std::string::npos);
}

// A processor entry cut off by the table's end is not read past it.
TEST_F(MpTable, TruncatedEntryIgnored)
{
	table_builder t;
	add_cpu(t, 0, CPU_ENABLED | CPU_BOOTPROCESSOR);
	u8 part[8] = { MP_PROCESSOR, 3, 0x14, CPU_ENABLED };
	t.add(part, sizeof(part));
	ASSERT_EQ(mp_table_walk(t.finish(), false), 0);
	EXPECT_EQ(mp_processor_count, 1u);
}

std::vector<int> default_irqs()
{
	std::vector<int> irqs;
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == mp_INT)
			irqs.push_back(mp_irqs[i].srcbusirq);
	return irqs;
}

TEST_F(MpTable, DefaultConfigurations)
{
	ioapic_domain_cfg cfg = { IOAPIC_DOMAIN_LEGACY, &ioapic_domain_ops };
	ASSERT_EQ(ioapic_register(2, 0xfec00000, 0, &cfg), 0);
	mp_default_irqs(2);
	EXPECT_EQ(default_irqs(), (std::vector<int>{ 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15 }));

	SetUp();
	ASSERT_EQ(ioapic_register(2, 0xfec00000, 0, &cfg), 0);
	mp_default_irqs(1);
	std::vector<int> irqs = default_irqs();
	EXPECT_EQ(irqs.size(), 15u);
	EXPECT_EQ(mp_irqs[0].srcbusirq, 0);
	EXPECT_EQ(mp_irqs[0].dstirq, 2); // the timer on pin 2
}

TEST_F(MpTable, Type5Elcr)
{
	ioapic_domain_cfg cfg = { IOAPIC_DOMAIN_LEGACY, &ioapic_domain_ops };
	struct {
		u16 elcr;
		u16 irq10_flags;
		const char* message;
	} cases[] = {
		{ 1u << 10, 0xd, "Using ELCR to identify PCI interrupts\n" },
		{ (1u << 10) | (1u << 1), 0, "ELCR contains invalid data... not using ELCR\n" },
	};
	for (auto& c : cases) {
		SetUp();
		ASSERT_EQ(ioapic_register(2, 0xfec00000, 0, &cfg), 0);
		apic_host::elcr_value = c.elcr;
		mp_default_irqs(5);
		EXPECT_NE(apic_host::log().find(c.message), std::string::npos);
		for (int i = 0; i < mp_irq_entries; i++)
			if (mp_irqs[i].srcbusirq == 10 && mp_irqs[i].irqtype == mp_INT) {
				EXPECT_EQ(mp_irqs[i].irqflag, c.irq10_flags);
			}
	}
}

} // namespace
