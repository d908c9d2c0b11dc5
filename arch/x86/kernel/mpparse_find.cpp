// Finding the MP tables in memory: the floating pointer in the first KiB,
// the last KiB of base memory, the BIOS area and the extended BIOS data
// area (all inside the direct mapping of the first MiB); the configuration
// table through the early mapping slots.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/early_ioremap.h>
#include <asm/mpspec.h>
#include <asm/page_types.h>
#include <tarvo/errno.h>
#include <tarvo/memblock.h>
#include <tarvo/printk.h>

namespace tarvo {

extern bool mp_irq_seen;
void mp_default_buses(int type);

// --- Finding and reading the tables in memory ------------------------------------------

static bool scan_range(u64 start, u64 len)
{
	if (apic_verbosity)
		pr_info("Scan for SMP in [mem %#010lx-%#010lx]\n", static_cast<unsigned long>(start),
			static_cast<unsigned long>(start + len - 1));
	for (u64 pa = start; pa + 16 <= start + len; pa += 16) {
		auto* mpf = reinterpret_cast<const mpf_intel*>(PAGE_OFFSET + pa);
		if (!mpf_valid(mpf))
			continue;
		mp_found = true;
		mp_fptr_phys = pa;
		pr_info("found SMP MP-table at [mem %#010lx-%#010lx]\n", static_cast<unsigned long>(pa),
			static_cast<unsigned long>(pa + 15));
		(void)memblock_reserve(pa, 16);
		if (mpf->physptr) {
			auto* mpc = static_cast<const mpc_table*>(early_memremap_readonly(mpf->physptr, sizeof(mpc_table)));
			if (mpc) {
				u16 length = mpc->length;
				early_mem_unmap(const_cast<mpc_table*>(mpc), sizeof(mpc_table));
				if (apic_verbosity)
					pr_info("  mpc: %lx-%lx\n", static_cast<unsigned long>(mpf->physptr),
						static_cast<unsigned long>(mpf->physptr + length));
				(void)memblock_reserve(mpf->physptr, length);
			}
		}
		return true;
	}
	return false;
}

void mp_find_config()
{
	if (scan_range(0x0, 0x400) || scan_range(0x9fc00, 0x400) || scan_range(0xf0000, 0x10000))
		return;
	u64 ebda = static_cast<u64>(*reinterpret_cast<const u16*>(PAGE_OFFSET + 0x40e)) << 4;
	if (ebda)
		(void)scan_range(ebda, 0x400);
}

void mp_get_config(bool early)
{
	if (!mp_found || (acpi_lapic_found && (early || acpi_ioapic_found)))
		return;
	auto* mpf = reinterpret_cast<const mpf_intel*>(PAGE_OFFSET + mp_fptr_phys);
	if (!early)
		pr_info("Intel MultiProcessor Specification v1.%d\n", mpf->specification);

	if (mpf->feature1) {
		if (early) {
			if (!acpi_lapic_found)
				lapic_register_address(APIC_DEFAULT_PHYS_BASE);
			return;
		}
		pr_info("Default MP configuration #%d\n", mpf->feature1);
		mp_default_config(mpf->feature1);
		smp_found_config = true;
		return;
	}
	if (!mpf->physptr)
		return;

	auto* hdr = static_cast<const mpc_table*>(early_memremap_readonly(mpf->physptr, sizeof(mpc_table)));
	if (!hdr) {
		pr_err("MPTABLE: error mapping MP table\n");
		return;
	}
	u16 length = hdr->length;
	early_mem_unmap(const_cast<mpc_table*>(hdr), sizeof(mpc_table));
	auto* mpc = static_cast<const mpc_table*>(early_memremap_readonly(mpf->physptr, length));
	if (!mpc) {
		pr_err("MPTABLE: error mapping MP table\n");
		return;
	}
	int err = length >= sizeof(mpc_table) ? mp_table_check(mpc) : -EINVAL;
	if (!err)
		err = mp_table_walk(mpc, early);
	early_mem_unmap(const_cast<mpc_table*>(mpc), length);
	if (err) {
		if (!early) {
			pr_err("BIOS bug, MP table errors detected!...\n");
			pr_cont("... disabling SMP support. (tell your hw vendor)\n");
		}
		return;
	}
	if (early)
		return;
	if (!mp_irq_seen) {
		pr_err("BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		mp_default_buses(2);
		mp_default_irqs(2);
	}
	smp_found_config = true;
	if (mp_processor_count)
		pr_info("Processors: %d\n", mp_processor_count);
}

} // namespace tarvo
