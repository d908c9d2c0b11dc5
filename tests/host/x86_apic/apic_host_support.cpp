// Host stand-ins for what the boot-table code calls: the kernel log goes
// into a buffer, ACPI tables come from the fixtures, IO-APIC registers
// from a fake register file, and the local APIC and 8259 calls record
// what they were asked.
#include "apic_host_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/setup.h>
#include <asm/topology_reg.h>
#include <tarvo/cpumask.h>
#include <tarvo/delay.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>

#include "tarvo_host.h"

namespace apic_host {

static std::string text;
static std::map<std::string, std::vector<tarvo::u8>> tables;
fake_ioapic fake_ioapics[8];
sci_record sci;
unsigned long lapic_address_registered;
tarvo::u16 elcr_value;
std::vector<gsi_call> gsi_calls;
std::vector<unsigned int> unmapped_irqs;

std::string& log() { return text; }
void log_clear() { text.clear(); }
int warnings_seen() { return static_cast<int>(tarvo_host::warnings()); }

void table_install(const std::string& signature, std::vector<tarvo::u8> bytes) { tables[signature] = std::move(bytes); }

std::vector<tarvo::u8> fixture(const std::string& name)
{
	std::ifstream in(std::string(APIC_FIXTURE_DIR) + "/" + name + ".aml", std::ios::binary);
	if (!in)
		throw std::runtime_error("missing fixture " + name);
	return std::vector<tarvo::u8>(std::istreambuf_iterator<char>(in), {});
}

std::vector<tarvo::u8> fadt(tarvo::u16 sci_irq, tarvo::u32 pm_timer_port)
{
	tarvo::acpi_table_fadt f = {};
	memcpy(f.header.signature, "FACP", 4);
	f.header.length = sizeof(f);
	f.header.revision = 3;
	f.sci_interrupt = sci_irq;
	f.pm_timer_block = pm_timer_port;
	f.boot_flags = tarvo::ACPI_FADT_LEGACY_DEVICES | tarvo::ACPI_FADT_8042;
	f.x_pm_timer_block.space_id = 1;
	f.x_pm_timer_block.address = pm_timer_port;
	std::vector<tarvo::u8> b(sizeof(f));
	memcpy(b.data(), &f, sizeof(f));
	return b;
}

void ioapic_fake(unsigned int idx, tarvo::u8 id, unsigned int pins, tarvo::u8 version)
{
	fake_ioapics[idx].regs.clear();
	fake_ioapics[idx].regs[0] = static_cast<tarvo::u32>(id) << 24;
	fake_ioapics[idx].regs[1] = ((pins - 1) << 16) | version;
	fake_ioapics[idx].regs[2] = static_cast<tarvo::u32>(id) << 24;
}

void reset_all()
{
	text.clear();
	tables.clear();
	for (auto& f : fake_ioapics)
		f.regs.clear();
	sci = {};
	lapic_address_registered = 0;
	elcr_value = 0;
	gsi_calls.clear();
	unmapped_irqs.clear();
	tarvo::acpi_boot_state_reset();
	tarvo::ioapic_state_reset();
	tarvo::mp_state_reset();
	tarvo::topo_state_reset();
	tarvo::topo_read_bsp_flag = [](bool* has_reg) {
		*has_reg = true;
		return true;
	};
	tarvo::smp_found_config = false;
	tarvo::apic_is_disabled = false;
	tarvo::apic_verbosity = 0;
	tarvo::ioapic_verbosity = 0;
	tarvo::legacy_pic = &tarvo::default_legacy_pic;
	tarvo::set_cpu_cap(&tarvo::boot_cpu_data, tarvo::X86_FEATURE_APIC);
}

} // namespace apic_host

namespace tarvo {

int vprintk(const char* format, va_list args)
{
	char buf[2048];
	int n = vsnprintf(buf, sizeof(buf), format, args);
	const char* p = buf;
	while (p[0] == '\001' && p[1])
		p += 2;
	apic_host::text += p;
	return n;
}

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vprintk(format, args);
	va_end(args);
	return n;
}

void panic(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	char buf[512];
	vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	throw std::runtime_error(buf);
}

// --- ACPI table look-up over the installed tables -------------------------------------

const acpi_table_header* acpi_table_get(const char* signature, unsigned int)
{
	if (acpi_disabled)
		return nullptr;
	auto it = apic_host::tables.find(std::string(signature, 4));
	if (it == apic_host::tables.end())
		return nullptr;
	auto* copy = static_cast<u8*>(malloc(it->second.size()));
	memcpy(copy, it->second.data(), it->second.size());
	return reinterpret_cast<const acpi_table_header*>(copy);
}

void acpi_table_put(const acpi_table_header* table) { free(const_cast<acpi_table_header*>(table)); }
int acpi_tables_locate() { return 0; }

void acpi_sci_set(u32 irq, u16 trigger, u16 polarity) { apic_host::sci = { true, irq, trigger, polarity }; }

// --- The local APIC and the 8259, as far as the tables reach them --------------------------

x86_cpu_info boot_cpu_data;

// The time code's HPET and PM-timer settings, which the tables fill.
unsigned long hpet_phys_address;
u8 hpet_block_id;
bool hpet_forced;
u32 pmtmr_ioport;
u32 forced_caps_cleared[NCAPWORDS];
int apic_verbosity;
bool apic_is_disabled;
bool smp_found_config;

static apic_driver host_driver = { .apic_id_limit = 0xfe, .name = "host" };
const apic_driver* apic = &host_driver;

int apic_drivers_madt_select(const char*, const char*) { return 0; }
void lapic_register_address(unsigned long address) { apic_host::lapic_address_registered = address; }

static void pic_nothing(unsigned int) {}
const legacy_pic_ops default_legacy_pic = { .nr_legacy_irqs = 16, .mask = pic_nothing, .unmask = pic_nothing };
const legacy_pic_ops null_legacy_pic = { .nr_legacy_irqs = 0 };
const legacy_pic_ops* legacy_pic = &default_legacy_pic;
void legacy_pic_pcat_compat() {}
u16 elcr_read() { return apic_host::elcr_value; }
void elcr_write(u16 mask) { apic_host::elcr_value = mask; }
void elcr_set_level_irq(unsigned int irq) { elcr_write(static_cast<u16>(elcr_read() | (1u << irq))); }

// GSI mapping as the IO-APIC code would answer it: interrupt 100 + GSI.
int acpi_register_gsi_ioapic(u32 gsi, bool level, bool active_low)
{
	apic_host::gsi_calls.push_back({ gsi, level, active_low });
	return static_cast<int>(100 + gsi);
}
int ioapic_map_gsi(u32 gsi, u32, const msi_alloc_arg*) { return static_cast<int>(100 + gsi); }
void ioapic_unmap_irq(unsigned int irq) { apic_host::unmapped_irqs.push_back(irq); }
void* ioremap_cache(phys_addr_t, unsigned long) { return nullptr; }
void delay_spin_ns(unsigned long) {}
struct boot_params boot_params;

// --- Fake IO-APIC registers ---------------------------------------------------------------

static u32 fake_read(unsigned int idx, unsigned int reg)
{
	auto& r = apic_host::fake_ioapics[idx].regs;
	auto it = r.find(reg);
	return it == r.end() ? 0 : it->second;
}
static void fake_write(unsigned int idx, unsigned int reg, u32 value) { apic_host::fake_ioapics[idx].regs[reg] = value; }
static void fake_eoi(unsigned int, u32) {}
static void fake_map(unsigned int, u32) {}
static void fake_unmap(unsigned int) {}
static const ioapic_hw_ops fake_ops = { fake_read, fake_write, fake_eoi, fake_map, fake_unmap };
const ioapic_hw_ops* ioapic_hw = &fake_ops;

const irq_domain_ops* const ioapic_domain_ops_marker = nullptr;
bool ioapic_initialized;
int ioapic_late_domain(int) { return 0; }

} // namespace tarvo

namespace tarvo {
struct irq_domain_ops {
	int unused;
};
const irq_domain_ops ioapic_domain_ops = { 0 };
} // namespace tarvo
