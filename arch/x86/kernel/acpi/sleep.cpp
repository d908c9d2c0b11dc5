// The ACPI soft-off state S5 and the FADT reset register.
//
// Without an AML interpreter the S5 sleep-type values are read straight
// from the DSDT's "_S5_" package, which firmware writes as a plain name
// declaration of integer constants; power-off then writes them with the
// sleep-enable bit to the PM1 control registers.
#include <asm/acpi.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <tarvo/delay.h>
#include <tarvo/err.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr u32 ACPI_FADT_RESET_REGISTER = 1 << 10;
constexpr u8 ACPI_SPACE_MEMORY = 0, ACPI_SPACE_IO = 1, ACPI_SPACE_PCI_CONFIG = 2;
constexpr u16 ACPI_PM1_SLP_TYP_SHIFT = 10;
constexpr u16 ACPI_PM1_SLP_TYP_MASK = 7 << ACPI_PM1_SLP_TYP_SHIFT;
constexpr u16 ACPI_PM1_SLP_EN = 1 << 13;
constexpr u16 ACPI_PM1_WAKE_STATUS = 1 << 15;

// AML opcodes of a name declaration with a package of constants.
constexpr u8 AML_NAME_OP = 0x08, AML_PACKAGE_OP = 0x12, AML_ROOT_PREFIX = 0x5c;
constexpr u8 AML_ZERO_OP = 0x00, AML_ONE_OP = 0x01, AML_BYTE_PREFIX = 0x0a, AML_WORD_PREFIX = 0x0b;

struct fadt_power_regs {
	u16 pm1a_event;
	u16 pm1a_control;
	u16 pm1b_control;
	u64 dsdt;
	bool reset_supported;
	acpi_generic_address reset_register;
	u8 reset_value;
};

fadt_power_regs fadt_regs;
u8 s5_sleep_type_a, s5_sleep_type_b;

void fadt_power_regs_read(const acpi_table_fadt* f)
{
	u32 len = f->header.length;
	fadt_regs.pm1a_event = static_cast<u16>(f->pm1a_event_block);
	fadt_regs.pm1a_control = static_cast<u16>(f->pm1a_control_block);
	fadt_regs.pm1b_control = static_cast<u16>(f->pm1b_control_block);
	fadt_regs.dsdt = f->dsdt;
	if (len >= sizeof(acpi_table_fadt)) {
		if (f->x_dsdt)
			fadt_regs.dsdt = f->x_dsdt;
		if (f->x_pm1a_event_block.space_id == ACPI_SPACE_IO && f->x_pm1a_event_block.address)
			fadt_regs.pm1a_event = static_cast<u16>(f->x_pm1a_event_block.address);
		if (f->x_pm1a_control_block.space_id == ACPI_SPACE_IO && f->x_pm1a_control_block.address)
			fadt_regs.pm1a_control = static_cast<u16>(f->x_pm1a_control_block.address);
		if (f->x_pm1b_control_block.space_id == ACPI_SPACE_IO && f->x_pm1b_control_block.address)
			fadt_regs.pm1b_control = static_cast<u16>(f->x_pm1b_control_block.address);
	}
	// The reset register came with revision 2.
	if (f->header.revision >= 2 && len > __builtin_offsetof(acpi_table_fadt, reset_value) &&
	    (f->flags & ACPI_FADT_RESET_REGISTER)) {
		fadt_regs.reset_supported = true;
		fadt_regs.reset_register = f->reset_register;
		fadt_regs.reset_value = f->reset_value;
	}
}

// One integer constant of a package; false for anything else.
bool aml_integer(const u8*& p, const u8* end, u8* value)
{
	if (p >= end)
		return false;
	switch (*p) {
	case AML_ZERO_OP:
	case AML_ONE_OP:
		*value = *p++;
		return true;
	case AML_BYTE_PREFIX:
	case AML_WORD_PREFIX:
		if (p + 2 > end)
			return false;
		*value = p[1];
		p += *p == AML_BYTE_PREFIX ? 2 : 3;
		return true;
	}
	return false;
}

// Name(_S5_, Package(n) {a, b, ...}) at `at` (the name's first byte).
bool s5_package_read(const u8* table, const u8* at, const u8* end)
{
	const u8* before = at - 1;
	if (before > table && *before == AML_ROOT_PREFIX)
		before--;
	if (before < table || *before != AML_NAME_OP)
		return false;
	const u8* p = at + 4;
	if (p + 3 > end || *p != AML_PACKAGE_OP)
		return false;
	p++;
	p += 1 + (*p >> 6); // the package length's own size
	p++;		    // the element count
	return aml_integer(p, end, &s5_sleep_type_a) && aml_integer(p, end, &s5_sleep_type_b);
}

bool s5_find(const u8* table, u32 len)
{
	const u8* end = table + len;
	for (const u8* p = table + sizeof(acpi_table_header); p + 4 <= end; p++)
		if (!memcmp(p, "_S5_", 4) && s5_package_read(table, p, end))
			return true;
	return false;
}

bool dsdt_s5_read()
{
	if (!fadt_regs.dsdt)
		return false;
	const acpi_table_header* dsdt = acpi_table_map(fadt_regs.dsdt);
	if (!dsdt)
		return false;
	bool found = s5_find(reinterpret_cast<const u8*>(dsdt), dsdt->length);
	acpi_table_put(dsdt);
	return found;
}

void pm1_sleep_write(u16 port, u8 sleep_type)
{
	if (!port)
		return;
	u16 value = static_cast<u16>((inw(port) & ~(ACPI_PM1_SLP_TYP_MASK | ACPI_PM1_SLP_EN)) |
				     (sleep_type << ACPI_PM1_SLP_TYP_SHIFT));
	outw(value, port);
	outw(value | ACPI_PM1_SLP_EN, port);
}

int acpi_firmware_power_off(sys_off_data*)
{
	local_irq_disable();
	if (fadt_regs.pm1a_event)
		outw(ACPI_PM1_WAKE_STATUS, fadt_regs.pm1a_event); // written 1 to clear
	pm1_sleep_write(fadt_regs.pm1a_control, s5_sleep_type_a);
	pm1_sleep_write(fadt_regs.pm1b_control, s5_sleep_type_b);
	// The machine goes off some time after the write (an emulator's
	// main loop takes it up later): until then, or until a wake-up
	// event says it stayed on, nothing more runs.
	if (fadt_regs.pm1a_event)
		while (!(inw(fadt_regs.pm1a_event) & ACPI_PM1_WAKE_STATUS))
			cpu_relax();
	return NOTIFY_DONE;
}

int __init acpi_sleep_start()
{
	const acpi_table_header* t = acpi_table_get("FACP", 1);
	if (!t)
		return 0;
	fadt_power_regs_read(reinterpret_cast<const acpi_table_fadt*>(t));
	acpi_table_put(t);

	bool s5 = !(acpi_fadt_flags & ACPI_FADT_HW_REDUCED) && fadt_regs.pm1a_control && dsdt_s5_read();
	if (s5 && IS_ERR(register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_FIRMWARE,
						  acpi_firmware_power_off, nullptr)))
		s5 = false;
	pr_info("ACPI: PM: (supports S0%s)\n", s5 ? " S5" : "");
	return 0;
}
subsys_initcall(acpi_sleep_start);

void reset_register_write()
{
	const acpi_generic_address& reg = fadt_regs.reset_register;
	switch (reg.space_id) {
	case ACPI_SPACE_IO:
		outb(fadt_regs.reset_value, static_cast<u16>(reg.address));
		break;
	case ACPI_SPACE_MEMORY:
		if (void* mmio = ioremap(reg.address, 1))
			*static_cast<volatile u8*>(mmio) = fadt_regs.reset_value;
		break;
	case ACPI_SPACE_PCI_CONFIG:
		// Bus 0: device in bits 32-47, function in 16-31, register in 0-15.
		write_pci_config_byte(0, static_cast<u8>((reg.address >> 32) & 0x1f),
				      static_cast<u8>((reg.address >> 16) & 0x7), static_cast<u8>(reg.address & 0xff),
				      fadt_regs.reset_value);
		break;
	}
}

} // namespace

void acpi_reset_via_fadt()
{
	if (acpi_disabled || !fadt_regs.reset_supported)
		return;
	reset_register_write();
	// Some platforms take that long to reset after the write.
	for (int i = 0; i < 15; i++)
		mdelay(1);
}

} // namespace tarvo
