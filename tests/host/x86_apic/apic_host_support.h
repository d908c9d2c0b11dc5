// What the interrupt-delivery host tests share: the captured log, the ACPI
// tables the table look-up hands out, a fake IO-APIC register file, and a
// reset of every piece of boot state between tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <tarvo/types.h>

namespace apic_host {

std::string& log();
void log_clear();
int warnings_seen();

// Tables by signature, from the iasl-built fixtures or made in the test.
void table_install(const std::string& signature, std::vector<tarvo::u8> bytes);
std::vector<tarvo::u8> fixture(const std::string& name);
// A FADT of revision 3 with this SCI and PM-timer port.
std::vector<tarvo::u8> fadt(tarvo::u16 sci, tarvo::u32 pm_timer_port);

// The fake IO-APICs: registers per (index, register); the ID register
// (0) and version register (1) are preset by ioapic_fake.
struct fake_ioapic {
	std::map<unsigned int, tarvo::u32> regs;
};
extern fake_ioapic fake_ioapics[8];
void ioapic_fake(unsigned int idx, tarvo::u8 id, unsigned int pins, tarvo::u8 version = 0x20);

// The SCI routing told to the ACPI core: irq, trigger, polarity.
struct sci_record {
	bool set;
	tarvo::u32 irq;
	tarvo::u16 trigger, polarity;
};
extern sci_record sci;
extern unsigned long lapic_address_registered;
extern tarvo::u16 elcr_value;
// What the IO-APIC side was asked to map and unmap.
struct gsi_call {
	tarvo::u32 gsi;
	bool level, active_low;
};
extern std::vector<gsi_call> gsi_calls;
extern std::vector<unsigned int> unmapped_irqs;

void reset_all();

} // namespace apic_host
