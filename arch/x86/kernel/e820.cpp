// The firmware memory map: building it from the boot data, cleaning it
// (sort, remove overlaps, merge), editing it through boot options, and
// answering range queries.
#include <asm/e820.h>
#include <asm/setup.h>
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sort.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

// Tables are edited only during start-up, on the boot CPU.
static e820_table_t e820_table_init;
static e820_table_t e820_table_kexec_init;
static e820_table_t e820_table_firmware_init;
e820_table_t* e820_table = &e820_table_init;
e820_table_t* e820_table_kexec = &e820_table_kexec_init;
e820_table_t* e820_table_firmware = &e820_table_firmware_init;
bool e820_userdef;
unsigned long pci_mem_start = 0xaeedbabe;

constexpr u64 MAX_ARCH_PFN = 1ULL << 34;

void e820_tables_reset()
{
	e820_table->nr_entries = 0;
	e820_table_kexec->nr_entries = 0;
	e820_table_firmware->nr_entries = 0;
	e820_userdef = false;
}

const char* e820_type_name(e820_type type, char* buf, size_t size)
{
	switch (type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM: return "usable";
	case E820_TYPE_RESERVED: return "reserved";
	case E820_TYPE_SOFT_RESERVED: return "soft reserved";
	case E820_TYPE_ACPI: return "ACPI data";
	case E820_TYPE_NVS: return "ACPI NVS";
	case E820_TYPE_UNUSABLE: return "unusable";
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM: snprintf(buf, size, "persistent (type %u)", type); return buf;
	default: snprintf(buf, size, "type %u", type); return buf;
	}
}

static void e820_print_type(e820_type type)
{
	char buf[32];
	pr_cont("%s", e820_type_name(type, buf, sizeof(buf)));
}

void e820__print_table(const char* who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry& e = e820_table->entries[i];
		pr_info("%s: [mem %#018lx-%#018lx] ", who, e.addr, e.addr + e.size - 1);
		e820_print_type(e.type);
		pr_cont("\n");
	}
}

static void table_add(e820_table_t* t, u64 start, u64 size, e820_type type)
{
	u32 x = t->nr_entries;
	if (x >= E820_MAX_ENTRIES) {
		pr_err("too many entries; ignoring [mem %#010lx-%#010lx]\n", start, start + size - 1);
		return;
	}
	t->entries[x] = { start, size, type };
	t->nr_entries++;
}

void e820__range_add(u64 start, u64 size, e820_type type) { table_add(e820_table, start, size, type); }

// --- Normalising ------------------------------------------------------------

struct change_member {
	e820_entry* entry;
	u64 addr;
};

static change_member change_point_list[2 * E820_MAX_ENTRIES];
static change_member* change_point[2 * E820_MAX_ENTRIES];
static e820_entry* overlap_list[E820_MAX_ENTRIES];
static e820_entry new_entries[E820_MAX_ENTRIES];

static int cpcompare(const void* a, const void* b)
{
	const change_member* ap = *static_cast<change_member* const*>(a);
	const change_member* bp = *static_cast<change_member* const*>(b);
	if (ap->addr != bp->addr)
		return ap->addr > bp->addr ? 1 : -1;
	// At one address a start point sorts before an end point.
	return (ap->addr != ap->entry->addr) - (bp->addr != bp->entry->addr);
}

static bool never_merged(u32 type) { return type == E820_TYPE_PRAM || type == E820_TYPE_SOFT_RESERVED; }

int e820__table_normalize(e820_table_t* table)
{
	e820_entry* entries = table->entries;
	u32 max_nr = E820_MAX_ENTRIES;
	if (table->nr_entries < 2)
		return -1;
	BUG_ON(table->nr_entries > max_nr);
	for (u32 i = 0; i < table->nr_entries; i++)
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;

	u32 chg_nr = 0;
	for (u32 i = 0; i < 2 * table->nr_entries; i++)
		change_point[i] = &change_point_list[i];
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].size == 0)
			continue;
		change_point[chg_nr]->addr = entries[i].addr;
		change_point[chg_nr++]->entry = &entries[i];
		change_point[chg_nr]->addr = entries[i].addr + entries[i].size;
		change_point[chg_nr++]->entry = &entries[i];
	}
	sort(change_point, chg_nr, sizeof(*change_point), cpcompare, nullptr);

	u32 overlap_entries = 0, new_nr = 0;
	u32 last_type = 0;
	u64 last_addr = 0;
	for (u32 chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		change_member* cp = change_point[chg_idx];
		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry)
					overlap_list[i] = overlap_list[--overlap_entries];
			}
		}
		u32 current_type = 0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type || never_merged(current_type)) {
			if (last_type) {
				new_entries[new_nr].size = cp->addr - last_addr;
				if (new_entries[new_nr].size != 0)
					if (++new_nr >= max_nr)
						break;
			}
			if (current_type) {
				new_entries[new_nr].addr = cp->addr;
				new_entries[new_nr].type = static_cast<e820_type>(current_type);
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}
	__builtin_memcpy(entries, new_entries, new_nr * sizeof(*entries));
	table->nr_entries = new_nr;
	return 0;
}

// --- Editing ----------------------------------------------------------------

static void e820_print_edit(const char* what, u64 start, u64 end, const e820_type* old_type,
			    const e820_type* new_type)
{
	pr_debug("e820: %s [mem %#010lx-%#010lx] ", what, start, end - 1);
	if (old_type)
		e820_print_type(*old_type);
	if (new_type) {
		pr_cont(" ==> ");
		e820_print_type(*new_type);
	}
	pr_cont("\n");
}

u64 e820__range_update_table(e820_table_t* table, u64 start, u64 size, e820_type old_type, e820_type new_type)
{
	BUG_ON(old_type == new_type);
	if (size > (~0ULL - start))
		size = ~0ULL - start;
	u64 end = start + size;
	e820_print_edit("update", start, end, &old_type, &new_type);

	u64 real_updated = 0;
	for (u32 i = 0; i < table->nr_entries; i++) {
		e820_entry* entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;
		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated += entry->size;
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			table_add(table, start, size, new_type);
			table_add(table, end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_updated += size;
			continue;
		}
		u64 final_start = entry->addr > start ? entry->addr : start;
		u64 final_end = entry_end < end ? entry_end : end;
		if (final_start >= final_end)
			continue;
		table_add(table, final_start, final_end - final_start, new_type);
		real_updated += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated;
}

u64 e820__range_update(u64 start, u64 size, e820_type old_type, e820_type new_type)
{
	return e820__range_update_table(e820_table, start, size, old_type, new_type);
}

u64 e820__range_remove(u64 start, u64 size, e820_type old_type, bool check_type)
{
	if (size > (~0ULL - start))
		size = ~0ULL - start;
	u64 end = start + size;
	e820_print_edit("remove", start, end, check_type ? &old_type : nullptr, nullptr);

	u64 real_removed = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		e820_entry* entry = &e820_table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;
		if (entry->addr >= start && entry_end <= end) {
			real_removed += entry->size;
			*entry = {};
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			e820__range_add(end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_removed += size;
			continue;
		}
		u64 final_start = entry->addr > start ? entry->addr : start;
		u64 final_end = entry_end < end ? entry_end : end;
		if (final_start >= final_end)
			continue;
		real_removed += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed;
}

// --- Queries ----------------------------------------------------------------

static bool table_mapped_any(const e820_table_t* t, u64 start, u64 end, e820_type type)
{
	for (u32 i = 0; i < t->nr_entries; i++) {
		const e820_entry& e = t->entries[i];
		if (type && e.type != type)
			continue;
		if (e.addr >= end || e.addr + e.size <= start)
			continue;
		return true;
	}
	return false;
}

bool e820__mapped_raw_any(u64 start, u64 end, e820_type type)
{
	return table_mapped_any(e820_table_firmware, start, end, type);
}

bool e820__mapped_any(u64 start, u64 end, e820_type type) { return table_mapped_any(e820_table, start, end, type); }

const e820_entry* e820__mapped_all(u64 start, u64 end, e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry* e = &e820_table->entries[i];
		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		if (e->addr <= start)
			start = e->addr + e->size;
		if (start >= end)
			return e;
	}
	return nullptr;
}

int e820__get_entry_type(u64 start, u64 end)
{
	const e820_entry* e = e820__mapped_all(start, end, static_cast<e820_type>(0));
	return e ? static_cast<int>(e->type) : -EINVAL;
}

static unsigned long e820_end_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry& e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_ACPI)
			continue;
		unsigned long start_pfn = e.addr >> 12;
		unsigned long end_pfn = (e.addr + e.size) >> 12;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > MAX_ARCH_PFN)
		last_pfn = MAX_ARCH_PFN;
	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, static_cast<unsigned long>(MAX_ARCH_PFN));
	return last_pfn;
}

unsigned long e820__end_of_ram_pfn() { return e820_end_pfn(MAX_ARCH_PFN); }
unsigned long e820__end_of_low_ram_pfn() { return e820_end_pfn(1UL << (32 - 12)); }

// --- Start-up ---------------------------------------------------------------

static void table_copy(e820_table_t* dst, const e820_table_t* src)
{
	dst->nr_entries = src->nr_entries;
	__builtin_memcpy(dst->entries, src->entries, src->nr_entries * sizeof(e820_entry));
}

const char* e820__memory_setup_default(const struct boot_params* bp)
{
	const char* who = "BIOS-e820";
	u32 nr = bp->e820_entries;
	bool usable = nr > 1 && nr <= E820_MAX_ENTRIES_ZEROPAGE;
	for (u32 i = 0; usable && i < nr; i++) {
		const boot_e820_entry& b = bp->e820_table[i];
		if (b.addr + b.size < b.addr)
			usable = false;
	}
	e820_table->nr_entries = 0;
	if (usable) {
		for (u32 i = 0; i < nr; i++)
			e820__range_add(bp->e820_table[i].addr, bp->e820_table[i].size,
					static_cast<e820_type>(bp->e820_table[i].type));
	} else {
		// The legacy memory sizes: E801 (alt_mem_k) or int 15h/88.
		u64 mem_size;
		if (bp->screen_info.ext_mem_k < bp->alt_mem_k) {
			mem_size = bp->alt_mem_k;
			who = "BIOS-e801";
		} else {
			mem_size = bp->screen_info.ext_mem_k;
			who = "BIOS-88";
		}
		e820__range_add(0, 0x9f000, E820_TYPE_RAM);
		e820__range_add(1ULL << 20, mem_size << 10, E820_TYPE_RAM);
	}
	e820__table_normalize(e820_table);
	return who;
}

void e820__memory_setup()
{
	const char* who = e820__memory_setup_default(&boot_params);
	table_copy(e820_table_kexec, e820_table);
	table_copy(e820_table_firmware, e820_table);
	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

void e820__memory_setup_extended(const setup_data* sdata)
{
	u32 entries = (sdata->len) / sizeof(boot_e820_entry);
	auto* ext = reinterpret_cast<const boot_e820_entry*>(sdata->data);
	for (u32 i = 0; i < entries; i++)
		e820__range_add(ext[i].addr, ext[i].size, static_cast<e820_type>(ext[i].type));
	e820__table_normalize(e820_table);
	table_copy(e820_table_kexec, e820_table);
	table_copy(e820_table_firmware, e820_table);
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

int e820_parse_mem(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}
	e820_userdef = true;
	u64 mem_size = memparse(value, &value);
	if (mem_size == 0)
		return -EINVAL;
	e820__range_remove(mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true);
	return 0;
}

// A type in any base that must end the text (or reach `stop`). Types are
// 32-bit: a larger number is refused, not cut (it could then equal the
// other type of the item).
static bool parse_type(const char* text, const char* stop, e820_type* type)
{
	char buf[24];
	size_t len = stop ? static_cast<size_t>(stop - text) : strlen(text);
	if (!len || len >= sizeof(buf))
		return false;
	__builtin_memcpy(buf, text, len);
	buf[len] = '\0';
	unsigned int value;
	if (kstrtouint(buf, 0, &value))
		return false;
	*type = static_cast<e820_type>(value);
	return true;
}

// One "memmap" item: size, then what to do at which start.
static int memmap_item(char* p)
{
	if (!strncmp(p, "exactmap", 8)) {
		e820_table->nr_entries = 0;
		e820_userdef = true;
		return 0;
	}
	char* oldp = p;
	u64 mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;
	e820_userdef = true;
	u64 start;
	switch (*p) {
	case '@':
		start = memparse(p + 1, &p);
		e820__range_add(start, mem_size, E820_TYPE_RAM);
		break;
	case '#':
		start = memparse(p + 1, &p);
		e820__range_add(start, mem_size, E820_TYPE_ACPI);
		break;
	case '$':
		start = memparse(p + 1, &p);
		e820__range_add(start, mem_size, E820_TYPE_RESERVED);
		break;
	case '!':
		start = memparse(p + 1, &p);
		e820__range_add(start, mem_size, E820_TYPE_PRAM);
		break;
	case '%': {
		start = memparse(p + 1, &p);
		e820_type old_type{}, new_type{};
		bool has_old = false, has_new = false;
		if (*p == '-') {
			char* plus = strchr(p + 1, '+');
			if (!parse_type(p + 1, plus, &old_type))
				return -EINVAL;
			has_old = true;
			p = plus ? plus : p + strlen(p);
		}
		if (*p == '+') {
			if (!parse_type(p + 1, nullptr, &new_type))
				return -EINVAL;
			has_new = true;
		} else if (*p) {
			return -EINVAL;
		}
		if (has_old && has_new) {
			// Equal types would be a fatal update: refuse the item.
			if (old_type == new_type)
				return -EINVAL;
			e820__range_update(start, mem_size, old_type, new_type);
		} else if (has_new) {
			e820__range_add(start, mem_size, new_type);
		} else if (has_old) {
			e820__range_remove(start, mem_size, old_type, true);
		} else {
			e820__range_remove(start, mem_size, e820_type{}, false);
		}
		break;
	}
	default:
		e820__range_remove(mem_size, ~0ULL - mem_size, E820_TYPE_RAM, true);
		break;
	}
	return 0;
}

// Items that do not parse are skipped and the others applied; the value
// is then reported malformed.
int e820_parse_memmap(char* value)
{
	if (!value)
		return -EINVAL;
	int result = 0;
	while (value) {
		char* comma = strchr(value, ',');
		if (comma)
			*comma = '\0';
		if (memmap_item(value) < 0)
			result = -EINVAL;
		value = comma ? comma + 1 : nullptr;
	}
	return result;
}

// Whether the firmware's own map has RAM over all of [start, end).
static bool firmware_ram_covers(u64 start, u64 end)
{
	for (u32 i = 0; i < e820_table_firmware->nr_entries && start < end; i++) {
		const e820_entry& e = e820_table_firmware->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
			continue;
		if (e.addr <= start && e.addr + e.size > start)
			start = e.addr + e.size;
	}
	return start >= end;
}

constexpr u64 RAM_PROBE_STEP = 2ULL << 20;

// The first stretch [*start, *end) of user-given RAM at or after `from`
// that the firmware did not report and where no memory responds, probed
// one word at each end of every 2 MiB piece. False when there is none.
static bool absent_ram_find(const e820_entry& e, u64 from, u64* start, u64* end)
{
	u64 entry_end = e.addr + e.size;
	bool found = false;
	for (u64 piece = from; piece < entry_end;) {
		u64 next = (piece & ~(RAM_PROBE_STEP - 1)) + RAM_PROBE_STEP;
		u64 piece_end = next < entry_end ? next : entry_end;
		bool present = firmware_ram_covers(piece, piece_end) ||
			       (e820_ram_responds(piece & ~7ULL) && e820_ram_responds((piece_end - 8) & ~7ULL));
		if (!present && !found) {
			*start = piece;
			found = true;
		}
		if (present && found)
			break;
		*end = piece_end;
		piece = piece_end;
	}
	return found;
}

// RAM that a user map adds must exist: a range where no memory responds
// would take the first page tables and everything after them.
static void absent_ram_remove()
{
	bool removed = false;
	// Removing a stretch from the middle of an entry appends its tail as a
	// new entry: the entries after the first n are parts already probed.
	u32 n = e820_table->nr_entries;
	for (u32 i = 0; i < n; i++) {
		const e820_entry e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
			continue;
		u64 start, end;
		for (u64 from = e.addr; absent_ram_find(e, from, &start, &end); from = end) {
			pr_err("e820: no memory responds in [mem %#010lx-%#010lx] given as RAM; not using it\n", start,
			       end - 1);
			e820__range_remove(start, end - start, e.type, true);
			removed = true;
		}
	}
	if (removed)
		e820__table_normalize(e820_table);
}

void e820__finish_early_params()
{
	if (!e820_userdef)
		return;
	if (e820__table_normalize(e820_table) < 0)
		panic("Invalid user supplied memory map");
	absent_ram_remove();
	pr_info("user-defined physical RAM map:\n");
	e820__print_table("user");
}

void e820__setup_pci_gap()
{
	u64 last = 1ULL << 32;
	u64 gap_size = 0x400000, gap_start = 0;
	bool found = false;
	for (u32 i = e820_table->nr_entries; i-- > 0;) {
		const e820_entry& e = e820_table->entries[i];
		u64 end = e.addr + e.size;
		if (end < last) {
			u64 gap = last - end;
			if (gap >= gap_size) {
				gap_size = gap;
				gap_start = end;
				found = true;
			}
		}
		if (e.addr < last)
			last = e.addr;
	}
	if (!found) {
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
		gap_start = (static_cast<u64>(e820__end_of_ram_pfn()) << 12) + (1ULL << 20);
		gap_size = 0x400000;
	}
	pci_mem_start = static_cast<unsigned long>(gap_start);
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", pci_mem_start,
		static_cast<unsigned long>(gap_start + gap_size - 1));
}

} // namespace tarvo
