// The resource trees at start-up: the firmware memory map, the kernel's own
// ranges and the legacy PC ports, the "reserve=" and "iomem=" parameters,
// and claims of whatever is still free in a range.
#include <asm/dumpstack.h>
#include <asm/e820.h>
#include <tarvo/cmdline.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/ioport.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

extern "C" char _text[], _etext[], __start_rodata[], __end_rodata[], _sdata[], _edata[];
extern "C" char __bss_start[], __bss_stop[];

namespace tarvo {

extern int strict_iomem;

// --- "reserve=" and "iomem=" ------------------------------------------------------------------

static resource_range reserve_slots[4];

static int __init reserve_setup(char* str)
{
	static int reserved;
	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;
		if (get_option(&str, reinterpret_cast<int*>(&io_start)) != 2)
			break;
		if (get_option(&str, reinterpret_cast<int*>(&io_num)) == 0)
			break;
		if (x < 4) {
			resource_range* res = &reserve_slots[x];
			resource_range* parent = io_start < 0x10000 ? &ioport_resource : &iomem_resource;
			*res = {io_start, static_cast<resource_size_t>(io_start) + io_num - 1, "reserved",
				resource_type(parent) | IORESOURCE_BUSY, IORES_DESC_NONE, nullptr, nullptr, nullptr};
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

static int __init strict_iomem_setup(char* str)
{
	if (strstr(str, "relaxed"))
		strict_iomem = 0;
	if (strstr(str, "strict"))
		strict_iomem = 1;
	return 1;
}
__setup("iomem=", strict_iomem_setup);

// --- Claiming the free parts of a range ---------------------------------------------------------

static bool resource_clip_to_root(resource_range* root, resource_size_t* start, resource_size_t* end)
{
	if (*start >= root->start && *end <= root->end)
		return true;
	pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", static_cast<unsigned long long>(*start),
	       static_cast<unsigned long long>(*end), root);
	if (*start > root->end || *end < root->start) {
		dump_stack();
		return false;
	}
	if (*end > root->end)
		*end = root->end;
	if (*start < root->start)
		*start = root->start;
	pr_err("resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(*start),
	       static_cast<unsigned long long>(*end));
	dump_stack();
	return true;
}

static resource_range* new_busy_range(const resource_range* root, resource_size_t start, resource_size_t end,
				      const char* name)
{
	auto* res = static_cast<resource_range*>(kzalloc(sizeof(resource_range), GFP_KERNEL));
	if (res)
		*res = {start, end, name, resource_type(root) | IORESOURCE_BUSY, IORES_DESC_NONE, nullptr, nullptr,
			nullptr};
	return res;
}

// Start-up only: nothing else changes the tree meanwhile, so the conflict
// found by one claim is still there for the next.
void resource_reserve_split(resource_range* root, resource_size_t start, resource_size_t end, const char* name)
{
	if (!resource_clip_to_root(root, &start, &end))
		return;
	while (start <= end) {
		resource_range* res = new_busy_range(root, start, end, name);
		if (!res)
			return;
		resource_range* conflict = request_resource_conflict(root, res);
		if (!conflict)
			return;
		kfree(res);
		if (conflict->start <= start && conflict->end >= end)
			return; // nothing is left
		if (conflict->start > start) {
			resource_range* before = new_busy_range(root, start, conflict->start - 1, name);
			if (before && request_resource(root, before))
				kfree(before);
		}
		if (conflict->end >= end)
			return;
		start = conflict->end + 1;
	}
}

// --- The boot fill ---------------------------------------------------------------------------------

struct e820_resource_kind {
	u32 type;
	const char* name;
	unsigned long desc;
};

static constexpr e820_resource_kind e820_resource_kinds[] = {
	{E820_TYPE_RAM, "System RAM", IORES_DESC_NONE},
	{E820_TYPE_RESERVED_KERN, "System RAM", IORES_DESC_NONE},
	{E820_TYPE_RESERVED, "Reserved", IORES_DESC_RESERVED},
	{E820_TYPE_ACPI, "ACPI Tables", IORES_DESC_ACPI_TABLES},
	{E820_TYPE_NVS, "ACPI Non-volatile Storage", IORES_DESC_ACPI_NV_STORAGE},
	{E820_TYPE_UNUSABLE, "Unusable memory", IORES_DESC_NONE},
	{E820_TYPE_PMEM, "Persistent Memory", IORES_DESC_PERSISTENT_MEMORY},
	{E820_TYPE_PRAM, "Persistent Memory (legacy)", IORES_DESC_PERSISTENT_MEMORY_LEGACY},
	{E820_TYPE_SOFT_RESERVED, "Soft Reserved", IORES_DESC_SOFT_RESERVED},
};

static const e820_resource_kind* e820_kind(u32 type)
{
	for (const auto& k : e820_resource_kinds)
		if (k.type == type)
			return &k;
	return nullptr;
}

// Ranges a driver may still claim (reserved and persistent memory above
// 1 MiB) wait for the late step and then go in around what claimed them.
static bool e820_claimed_at_once(const e820_entry* e)
{
	if (e->addr < 0x100000)
		return true;
	return e->type != E820_TYPE_RESERVED && e->type != E820_TYPE_PMEM && e->type != E820_TYPE_PRAM &&
	       e->type != E820_TYPE_SOFT_RESERVED;
}

static resource_range kernel_ranges[] = {
	{0, 0, "Kernel code", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr},
	{0, 0, "Kernel rodata", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr},
	{0, 0, "Kernel data", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr},
	{0, 0, "Kernel bss", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr},
};

static constexpr unsigned long LEGACY_PORT_FLAGS = IORESOURCE_IO | IORESOURCE_BUSY;
static resource_range standard_io_resources[] = {
	{0x00, 0x1f, "dma1", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x20, 0x21, "pic1", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x40, 0x43, "timer0", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x50, 0x53, "timer1", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x60, 0x60, "keyboard", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x64, 0x64, "keyboard", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0x80, 0x8f, "dma page reg", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0xa0, 0xa1, "pic2", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0xc0, 0xdf, "dma2", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
	{0xf0, 0xff, "fpu", LEGACY_PORT_FLAGS, 0, nullptr, nullptr, nullptr},
};

static void set_kernel_range(resource_range* r, const char* start, const char* end)
{
	r->start = __pa(start);
	r->end = __pa(end) - 1;
}

// The late step's slack after RAM: up to the next 64 KiB, 1 MiB or 64 MiB.
static void reserve_ram_buffer(const e820_entry* e)
{
	const u64 end = e->addr + e->size;
	const u64 step = end < 0x100000 ? 0x10000 : end < 0x1000000 ? 0x100000 : 0x4000000;
	const u64 buffer_end = ((end + step - 1) & ~(step - 1)) - 1;
	if (buffer_end < end)
		return;
	resource_reserve_split(&iomem_resource, end, buffer_end, "RAM buffer");
}

static int __init resource_trees_fill()
{
	const u32 n = e820_table->nr_entries;
	auto* late = static_cast<resource_range*>(kcalloc(n, sizeof(resource_range), GFP_KERNEL));
	if (!late)
		return -ENOMEM;
	for (u32 i = 0; i < n; i++) {
		const e820_entry* e = &e820_table->entries[i];
		const e820_resource_kind* kind = e820_kind(e->type);
		resource_range* r = &late[i];
		const bool ram = e->type == E820_TYPE_RAM || e->type == E820_TYPE_RESERVED_KERN;
		*r = {e->addr, e->addr + e->size - 1, kind ? kind->name : "Unknown E820 type",
		      ram ? IORESOURCE_SYSTEM_RAM : IORESOURCE_MEM, kind ? kind->desc : IORES_DESC_NONE,
		      nullptr, nullptr, nullptr};
		if (e->size && e820_claimed_at_once(e)) {
			r->flags |= IORESOURCE_BUSY;
			(void)insert_resource(&iomem_resource, r);
		}
	}
	set_kernel_range(&kernel_ranges[0], _text, _etext);
	set_kernel_range(&kernel_ranges[1], __start_rodata, __end_rodata);
	set_kernel_range(&kernel_ranges[2], _sdata, _edata);
	set_kernel_range(&kernel_ranges[3], __bss_start, __bss_stop);
	for (resource_range& r : kernel_ranges)
		(void)insert_resource(&iomem_resource, &r);
	for (resource_range& r : standard_io_resources)
		(void)request_resource(&ioport_resource, &r);
	// Late: what waited goes in around its claims, then the slack after RAM.
	for (u32 i = 0; i < n; i++)
		if (!late[i].parent && late[i].end > late[i].start && e820_table->entries[i].size)
			insert_resource_expand_to_fit(&iomem_resource, &late[i]);
	for (u32 i = 0; i < n; i++)
		if (e820_table->entries[i].type == E820_TYPE_RAM)
			reserve_ram_buffer(&e820_table->entries[i]);
	return 0;
}
core_initcall(resource_trees_fill);

} // namespace tarvo
