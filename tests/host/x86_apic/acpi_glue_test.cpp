// The platform side of the ACPI code: GSIs under the PIC and the IO-APIC
// models, the legacy-line lookup, the firmware global lock word, and the
// wakeup mailbox against a thread that plays the firmware.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asm/acpi.h>
#include <asm/io_apic.h>
#include <asm/setup.h>
#include <asm/topology_reg.h>

#include "apic_host_support.h"

using namespace tarvo;

namespace {

struct AcpiGlue : ::testing::Test {
	void SetUp() override
	{
		apic_host::reset_all();
		apic_host::ioapic_fake(0, 0, 24);
		topo_register_boot_cpu_apic(0);
	}
	void load_q35()
	{
		apic_host::table_install("APIC", apic_host::fixture("madt_q35"));
		apic_host::table_install("FACP", apic_host::fadt(9, 0x608));
		ASSERT_EQ(acpi_boot_tables_parse(), 0);
		apic_host::gsi_calls.clear();
	}
};

TEST_F(AcpiGlue, PicModelGsiIsTheInterrupt)
{
	unsigned int irq = 0;
	ASSERT_EQ(acpi_gsi_to_irq(9, &irq), 0);
	EXPECT_EQ(irq, 9u);
	EXPECT_TRUE(apic_host::gsi_calls.empty());
	// A level line registered under the PIC gets its ELCR bit.
	EXPECT_EQ(acpi_register_gsi(nullptr, 10, ACPI_GSI_LEVEL, ACPI_GSI_ACTIVE_LOW), 10);
	EXPECT_EQ(acpi_register_gsi(nullptr, 5, ACPI_GSI_EDGE, ACPI_GSI_ACTIVE_HIGH), 5);
	EXPECT_EQ(apic_host::elcr_value, 1u << 10);
	acpi_unregister_gsi(10); // no hook under the PIC
	EXPECT_TRUE(apic_host::unmapped_irqs.empty());
}

TEST_F(AcpiGlue, IoapicModelMapsWithTheOverride)
{
	load_q35();
	unsigned int irq = 0;
	// QEMU's SCI: GSI 9, level, active high by its override.
	ASSERT_EQ(acpi_gsi_to_irq(9, &irq), 0);
	EXPECT_EQ(irq, 109u);
	ASSERT_EQ(apic_host::gsi_calls.size(), 1u);
	EXPECT_EQ(apic_host::gsi_calls[0].gsi, 9u);
	EXPECT_TRUE(apic_host::gsi_calls[0].level);
	EXPECT_FALSE(apic_host::gsi_calls[0].active_low);
	// A GSI no IO-APIC serves is an error, with nothing mapped.
	EXPECT_LT(acpi_gsi_to_irq(200, &irq), 0);
	EXPECT_EQ(apic_host::gsi_calls.size(), 1u);
	acpi_unregister_gsi(9);
	ASSERT_EQ(apic_host::unmapped_irqs.size(), 1u);
	EXPECT_EQ(apic_host::unmapped_irqs[0], 109u);
}

TEST_F(AcpiGlue, LegacyLineLookup)
{
	u32 gsi = 0;
	EXPECT_EQ(isa_irq_gsi_lookup(16, &gsi), -1);
	EXPECT_EQ(isa_irq_gsi_lookup(-1, &gsi), -1);
	ASSERT_EQ(isa_irq_gsi_lookup(4, &gsi), 0);
	EXPECT_EQ(gsi, 4u);
	load_q35();
	ASSERT_EQ(isa_irq_gsi_lookup(0, &gsi), 0);
	EXPECT_EQ(gsi, 2u);
	// GSI 2 went to the timer: the cascade line has none.
	EXPECT_EQ(isa_irq_gsi_lookup(2, &gsi), -1);
}

TEST(AcpiGlobalLock, WordSteps)
{
	struct row {
		u32 before;
		bool acquire;
		int result;
		u32 after;
	} rows[] = {
		{ 0, true, 0, 2 },   // free: owned
		{ 2, true, -1, 3 },  // owned: owned and pending
		{ 3, true, -1, 3 },  // already pending
		{ 3, false, 1, 0 },  // release with a waiter: signal it
		{ 2, false, 0, 0 },  // release without one
		{ 0xf0, true, 0, 0xf2 }, // the other bits are kept
	};
	for (const row& r : rows) {
		u32 word = r.before;
		int got = r.acquire ? acpi_global_lock_acquire(&word) : acpi_global_lock_release(&word);
		EXPECT_EQ(got, r.result) << std::hex << r.before << (r.acquire ? " acquire" : " release");
		EXPECT_EQ(word, r.after) << std::hex << r.before;
	}
}

TEST(AcpiRootPointer, KeptInTheBootParameters)
{
	acpi_root_pointer_set(0xf5a40);
	EXPECT_EQ(acpi_root_pointer_get(), 0xf5a40u);
	EXPECT_EQ(boot_params.acpi_rsdp_addr, 0xf5a40u);
}

TEST(AcpiMpWake, NoMailboxRefused)
{
	apic_host::reset_all();
	acpi_mp_mailbox_use(nullptr);
	EXPECT_EQ(madt_wakeup_cpu(1, 0x9000), -EOPNOTSUPP);
	EXPECT_NE(apic_host::log().find("No MADT mailbox: cannot bringup secondary CPUs. Booting with kexec?\n"),
		  std::string::npos);
}

TEST(AcpiMpWake, FirmwareSeesTheFieldsBeforeTheCommand)
{
	static acpi_mp_mailbox box;
	box = {};
	acpi_mp_mailbox_use(&box);
	std::atomic<bool> seen_right{ false };
	std::thread firmware([&] {
		u16 cmd;
		while (!(cmd = __atomic_load_n(&box.command, __ATOMIC_ACQUIRE)))
			std::this_thread::yield();
		seen_right = cmd == ACPI_MP_WAKE_COMMAND_WAKEUP && box.apic_id == 5 && box.wakeup_vector == 0x9000;
		__atomic_store_n(&box.command, 0, __ATOMIC_RELEASE);
	});
	EXPECT_EQ(madt_wakeup_cpu(5, 0x9000), 0);
	firmware.join();
	EXPECT_TRUE(seen_right);
	acpi_mp_mailbox_use(nullptr);
}

TEST(AcpiMpWake, HandBackNotAnswered)
{
	apic_host::reset_all();
	static acpi_mp_mailbox box;
	box = {};
	acpi_mp_mailbox_use(&box);
	EXPECT_EQ(madt_wakeup_cpu_die(3, 2), -ETIMEDOUT);
	EXPECT_EQ(box.command, ACPI_MP_WAKE_COMMAND_TEST);
	EXPECT_EQ(box.apic_id, 3u);
	EXPECT_NE(apic_host::log().find("Failed to hand over CPU 2 to BIOS\n"), std::string::npos);
	acpi_mp_mailbox_use(nullptr);
}

} // namespace
