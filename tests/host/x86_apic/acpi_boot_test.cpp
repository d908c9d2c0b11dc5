// The ACPI boot tables against tables compiled by iasl: the override
// rules (the timer's IRQ 0 -> GSI 2 made edge, bus IRQ 16 refused, the SCI
// override and "acpi_sci"), identity entries for the other legacy lines,
// processor registration from LAPIC and x2APIC entries, and the HPET table.
#include <gtest/gtest.h>

#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/hpet.h>
#include <tarvo/acpi_pmtmr.h>
#include <asm/io_apic.h>
#include <asm/topology_reg.h>

#include "apic_host_support.h"

using namespace tarvo;

namespace {

struct AcpiBoot : ::testing::Test {
	void SetUp() override
	{
		apic_host::reset_all();
		apic_host::ioapic_fake(0, 0, 24);
		topo_register_boot_cpu_apic(0);
	}
};

const mp_irq_entry* entry_for_bus_irq(int irq)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == irq)
			return &mp_irqs[i];
	return nullptr;
}

void load_q35(u16 sci = 9)
{
	apic_host::table_install("APIC", apic_host::fixture("madt_q35"));
	apic_host::table_install("FACP", apic_host::fadt(sci, 0x608));
}

TEST_F(AcpiBoot, OverrideRules)
{
	load_q35();
	ASSERT_EQ(acpi_boot_tables_parse(), 0);
	EXPECT_TRUE(acpi_ioapic_found);
	EXPECT_TRUE(acpi_lapic_found);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(pmtmr_ioport, 0x608u);

	// IRQ 0 -> GSI 2: the table says level, the timer is edge.
	const mp_irq_entry* timer = entry_for_bus_irq(0);
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(timer->dstirq, 2);
	EXPECT_EQ(timer->irqflag & MP_IRQTRIG_MASK, MP_IRQTRIG_EDGE);
	EXPECT_EQ(legacy_irq_gsi[0], 2);
	// GSI 2 is the timer's now: no identity entry for the cascade.
	EXPECT_EQ(legacy_irq_gsi[2], -1);
	EXPECT_EQ(entry_for_bus_irq(2), nullptr);

	// Bus IRQ 16 is no legacy line.
	EXPECT_NE(apic_host::log().find("ACPI: Invalid bus_irq 16 for legacy override\n"), std::string::npos);
	EXPECT_EQ(entry_for_bus_irq(16), nullptr);

	// The SCI: level, active high as the override says.
	ASSERT_TRUE(apic_host::sci.set);
	EXPECT_EQ(apic_host::sci.irq, 9u);
	EXPECT_EQ(apic_host::sci.trigger, ACPI_TRIGGER_LEVEL);
	EXPECT_EQ(apic_host::sci.polarity, ACPI_POLARITY_HIGH);
	EXPECT_EQ(acpi_sci_override_gsi, 9);

	// Identity entries for the legacy lines nothing moved; the PCI
	// overrides keep their level trigger.
	for (int irq : { 1, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15 }) {
		const mp_irq_entry* e = entry_for_bus_irq(irq);
		ASSERT_NE(e, nullptr) << irq;
		EXPECT_EQ(e->dstirq, irq);
		EXPECT_EQ(e->irqflag, 0) << irq;
	}
	EXPECT_EQ(entry_for_bus_irq(11)->irqflag, (MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH));
	EXPECT_NE(apic_host::log().find("ACPI: Using ACPI (MADT) for SMP configuration information\n"), std::string::npos);

	// ISA lines are edge and active high by the bus default.
	int pin4 = ioapic_find_irq_entry(0, 4, mp_INT);
	ASSERT_GE(pin4, 0);
	EXPECT_FALSE(ioapic_irq_is_level(pin4));
	EXPECT_FALSE(ioapic_irq_is_low(pin4));
}

// The table-driven cases of "acpi_sci": the parameter's bits replace the
// table's.
TEST_F(AcpiBoot, SciParameter)
{
	struct {
		u16 flags;
		u16 trigger, polarity;
	} cases[] = {
		{ 0, ACPI_TRIGGER_LEVEL, ACPI_POLARITY_HIGH },
		{ ACPI_POLARITY_LOW, ACPI_TRIGGER_LEVEL, ACPI_POLARITY_LOW },
		{ ACPI_TRIGGER_EDGE << 2, ACPI_TRIGGER_EDGE, ACPI_POLARITY_HIGH },
		{ (ACPI_TRIGGER_EDGE << 2) | ACPI_POLARITY_LOW, ACPI_TRIGGER_EDGE, ACPI_POLARITY_LOW },
	};
	for (auto& c : cases) {
		SetUp();
		acpi_sci_flags = c.flags;
		load_q35();
		ASSERT_EQ(acpi_boot_tables_parse(), 0);
		EXPECT_EQ(apic_host::sci.trigger, c.trigger) << c.flags;
		EXPECT_EQ(apic_host::sci.polarity, c.polarity) << c.flags;
		const mp_irq_entry* e = entry_for_bus_irq(9);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->irqflag, (c.trigger << 2) | c.polarity);
	}
}

// Without an override naming it, the SCI is set up level and active low on
// the GSI equal to its number.
TEST_F(AcpiBoot, SciWithoutOverride)
{
	load_q35(20);
	ASSERT_EQ(acpi_boot_tables_parse(), 0);
	EXPECT_EQ(apic_host::sci.irq, 20u);
	EXPECT_EQ(apic_host::sci.trigger, ACPI_TRIGGER_LEVEL);
	EXPECT_EQ(apic_host::sci.polarity, ACPI_POLARITY_LOW);
}

TEST_F(AcpiBoot, SkipTimerOverride)
{
	acpi_skip_timer_override = true;
	load_q35();
	ASSERT_EQ(acpi_boot_tables_parse(), 0);
	EXPECT_NE(apic_host::log().find("ACPI: BIOS IRQ0 override ignored.\n"), std::string::npos);
	// The timer keeps its identity entry on pin 0.
	const mp_irq_entry* timer = entry_for_bus_irq(0);
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(timer->dstirq, 0);
}

TEST_F(AcpiBoot, ProcessorsListedTwice)
{
	apic_host::table_install("APIC", apic_host::fixture("madt_x2apic"));
	ASSERT_EQ(acpi_boot_tables_parse(), 0);
	// CPUs 0 and 5 from the LAPIC entries, once each.
	EXPECT_EQ(topo_info.nr_assigned_cpus, 2u);
	EXPECT_EQ(topo_lookup_cpuid(5), 1);
	EXPECT_TRUE(topo_apic_present(5));
	EXPECT_FALSE(topo_apic_present(0x12345));
	// The enabled entry above the limit is reported, the disabled one not.
	size_t first = apic_host::log().find("ACPI: x2apic entry ignored\n");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(apic_host::log().find("ACPI: x2apic entry ignored\n", first + 1), std::string::npos);
}

TEST_F(AcpiBoot, NoProcessorEntries)
{
	apic_host::table_install("APIC", apic_host::fixture("madt_nolapic"));
	ASSERT_EQ(acpi_boot_tables_parse(), 0);
	EXPECT_FALSE(acpi_lapic_found);
	EXPECT_FALSE(acpi_ioapic_found);
	EXPECT_NE(apic_host::log().find("ACPI: No LAPIC entries present\n"), std::string::npos);
}

TEST_F(AcpiBoot, LocalApicAddressAndNmi)
{
	apic_host::table_install("APIC", apic_host::fixture("madt_nolapic"));
	apic_host::table_install("FACP", apic_host::fadt(9, 0x608));
	ASSERT_EQ(acpi_boot_early_init(), 0);
	EXPECT_EQ(apic_host::lapic_address_registered, 0xfee00000ul);
	EXPECT_TRUE(smp_found_config);
}

TEST_F(AcpiBoot, HpetTable)
{
	struct {
		const char* fixture;
		bool force;
		u64 address;
		const char* message;
	} cases[] = {
		{ "hpet", false, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n" },
		{ "hpet_bogus", false, 0,
		  "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 is bogus, try hpet=force on the kernel command line to fix it up to 0xfed00000.\n" },
		{ "hpet_bogus", true, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 fixed up to 0xfed00000.\n" },
	};
	for (auto& c : cases) {
		SetUp();
		hpet_forced = c.force;
		apic_host::table_install("HPET", apic_host::fixture(c.fixture));
		ASSERT_EQ(acpi_boot_tables_parse(), 0);
		EXPECT_EQ(hpet_phys_address, c.address) << c.fixture;
		EXPECT_NE(apic_host::log().find(c.message), std::string::npos) << apic_host::log();
	}
}

TEST_F(AcpiBoot, ElcrForSciInPicMode)
{
	apic_host::elcr_value = 0x0000;
	acpi_elcr_sci_trigger(9, ACPI_TRIGGER_LEVEL);
	EXPECT_EQ(apic_host::elcr_value, 0x0200);
	EXPECT_NE(apic_host::log().find("ACPI: setting ELCR to 0200 (from 0000)\n"), std::string::npos);
}

} // namespace
