// The memory map's start-up steps that feed the early allocator.
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/setup_data.h>
#include <tarvo/memblock.h>
#include <tarvo/printk.h>

namespace tarvo {

static bool setup_data_retype(u64 pa, const setup_data* hdr, void*)
{
	u64 size = sizeof(*hdr) + hdr->len;
	e820__range_update(pa, size, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
	e820__range_update_table(e820_table_kexec, pa, size, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
	if (hdr->type != SETUP_INDIRECT)
		return true;
	setup_indirect ind;
	if (!setup_indirect_read(pa, &ind)) {
		pr_warn("e820: failed to memremap indirect setup_data\n");
		return false;
	}
	if (ind.type != SETUP_INDIRECT) {
		e820__range_update(ind.addr, ind.len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
		e820__range_update_table(e820_table_kexec, ind.addr, ind.len, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN);
	}
	return true;
}

// Runs on the start-up tables, which map the direct mapping on demand. The
// line is flushed after each write so that the read comes from memory, not
// from a cache that would keep the pattern without memory behind it.
bool e820_ram_responds(u64 phys)
{
	if (phys + sizeof(u64) > (1ULL << boot_cpu_data.phys_bits) || phys + sizeof(u64) > MAX_EARLY_PHYS)
		return false;
	auto* word = reinterpret_cast<volatile u64*>(PAGE_OFFSET + phys);
	auto flush = [word] { asm volatile("clflush (%0); mfence" : : "r"(word) : "memory"); };
	u64 saved = *word;
	bool kept = true;
	static constexpr u64 patterns[] = { 0x5aa5c33c0ff09669ULL, ~0x5aa5c33c0ff09669ULL };
	for (u64 pattern : patterns) {
		*word = pattern;
		flush();
		kept = kept && *word == pattern;
	}
	*word = saved;
	flush();
	return kept;
}

void e820__reserve_setup_data()
{
	if (!boot_params.hdr.setup_data)
		return;
	setup_data_walk(setup_data_retype, nullptr, "e820");
	e820__table_normalize(e820_table);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

void e820__memblock_setup()
{
	memblock_enable_growth();
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry& e = e820_table->entries[i];
		if (e.type == E820_TYPE_SOFT_RESERVED)
			(void)memblock_reserve(e.addr, e.size);
		else if (e.type == E820_TYPE_RAM || e.type == E820_TYPE_RESERVED_KERN)
			(void)memblock_add(e.addr, e.size);
	}
	// Partial pages at the ends of ranges are trimmed by the early
	// allocator's own set-up.
	memblock_dump_all();
}

} // namespace tarvo
