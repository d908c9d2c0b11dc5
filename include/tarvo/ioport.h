// Resource trees: the physical address space in two trees of ranges, one
// for memory-mapped space and one for I/O ports. A range claims its place
// among its siblings; a claim that overlaps a sibling is refused.
//
// Locks: `resource_tree_lock` (a reader-writer spinlock) guards the shape of
// both trees: every walk reads under it, every change writes under it, and
// nothing sleeps while it is held.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;

struct resource_range {
	resource_size_t start;
	resource_size_t end; // inclusive
	const char* name;
	unsigned long flags;
	unsigned long desc;
	resource_range* parent;
	resource_range* sibling; // next at the same level, ascending
	resource_range* child;	 // first range inside this one
};

// Type bits and their extension that a region inherits from its parent.
constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;
constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_MUXED = 0x00400000;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_EXT_TYPE_BITS = 0x01000000;
constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
constexpr unsigned long IORESOURCE_IRQ_TRIGGER_BITS = 0xff; // of an interrupt range

// Descriptors of memory ranges.
enum : unsigned long {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
	IORES_DESC_SOFT_RESERVED = 8,
};

// region_intersects answers.
enum { REGION_INTERSECTS = 0, REGION_DISJOINT = 1, REGION_MIXED = 2 };

extern resource_range ioport_resource; // "PCI IO", 0-0xffff
extern resource_range iomem_resource;  // "PCI mem", the whole 64-bit space

[[nodiscard]] inline resource_size_t resource_size(const resource_range* r) { return r->end - r->start + 1; }
[[nodiscard]] inline unsigned long resource_type(const resource_range* r) { return r->flags & IORESOURCE_TYPE_BITS; }
[[nodiscard]] inline bool resource_contains(const resource_range* outer, const resource_range* inner)
{
	return resource_type(outer) == resource_type(inner) && inner->start >= outer->start &&
	       inner->end <= outer->end;
}

// Claiming and giving back ranges.
[[nodiscard]] int request_resource(resource_range* root, resource_range* new_res);
[[nodiscard]] resource_range* request_resource_conflict(resource_range* root, resource_range* new_res);
[[nodiscard]] int insert_resource(resource_range* parent, resource_range* new_res);
[[nodiscard]] resource_range* insert_resource_conflict(resource_range* parent, resource_range* new_res);
void insert_resource_expand_to_fit(resource_range* root, resource_range* new_res);
int release_resource(resource_range* old);
int remove_resource(resource_range* old);
[[nodiscard]] int adjust_resource(resource_range* res, resource_size_t start, resource_size_t size);
[[nodiscard]] resource_range* resource_find_child_at(resource_range* root, resource_size_t start);
void resource_drop_descendants(resource_range* res);
[[nodiscard]] resource_size_t resource_align_of(const resource_range* res);

// Free windows. `align_fn` proposes a start inside `avail`.
struct resource_window {
	resource_size_t min, max, align;
	resource_size_t (*align_fn)(void* data, const resource_range* avail, resource_size_t size,
				    resource_size_t align);
	void* align_data;
};
[[nodiscard]] int find_resource_space(resource_range* root, resource_range* new_res, resource_size_t size,
				      const resource_window* window);
[[nodiscard]] int allocate_resource(resource_range* root, resource_range* new_res, resource_size_t size,
				    resource_size_t min, resource_size_t max, resource_size_t align,
				    resource_size_t (*align_fn)(void*, const resource_range*, resource_size_t,
								resource_size_t),
				    void* align_data);

// Busy regions claimed by drivers.
[[nodiscard]] resource_range* __request_region(resource_range* parent, resource_size_t start, resource_size_t n,
					       const char* name, unsigned long flags);
void __release_region(resource_range* parent, resource_size_t start, resource_size_t n);
[[nodiscard]] inline resource_range* request_region(resource_size_t start, resource_size_t n, const char* name)
{
	return __request_region(&ioport_resource, start, n, name, 0);
}
[[nodiscard]] inline resource_range* request_mem_region(resource_size_t start, resource_size_t n, const char* name)
{
	return __request_region(&iomem_resource, start, n, name, 0);
}
inline void release_region(resource_size_t start, resource_size_t n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
	__release_region(&iomem_resource, start, n);
}

// Managed forms: given back when the device's driver unbinds.
[[nodiscard]] resource_range* __devm_request_region(device* dev, resource_range* parent, resource_size_t start,
						    resource_size_t n, const char* name);
void __devm_release_region(device* dev, resource_range* parent, resource_size_t start, resource_size_t n);
[[nodiscard]] int devm_request_resource(device* dev, resource_range* root, resource_range* new_res);
void devm_release_resource(device* dev, resource_range* new_res);

// Searching memory ranges; the callbacks get copies and run unlocked.
[[nodiscard]] int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void* arg,
				      int (*func)(resource_range*, void*));
[[nodiscard]] int walk_sysram_ranges(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*));
[[nodiscard]] int walk_busy_mem_ranges(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*));
[[nodiscard]] int walk_sysram_ranges_reverse(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*));
[[nodiscard]] int walk_system_ram_pfn_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
					    int (*func)(unsigned long, unsigned long, void*));
[[nodiscard]] bool page_is_ram(unsigned long pfn);
[[nodiscard]] int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
[[nodiscard]] int iomem_mapping_check(resource_size_t addr, unsigned long size);
[[nodiscard]] bool iomem_page_is_exclusive(u64 addr);
void resource_reserve_split(resource_range* root, resource_size_t start, resource_size_t end, const char* name);

// The text of /proc/iomem and /proc/ioports: the node at position `pos` in
// depth-first order (copied), its depth below the root; false past the end.
[[nodiscard]] bool resource_tree_nth(resource_range* root, size_t pos, resource_range* out, int* depth);
// One line of those files; addresses shown as zeros when !show_addresses.
int resource_tree_line(char* buf, size_t size, const resource_range* root, const resource_range* r, int depth,
		       bool show_addresses);

// Lists of ranges that buses hand around.
struct resource_list_item {
	list_links node;
	resource_range* res; // the embedded one unless the caller gave its own
	resource_size_t offset;
	resource_range __res;
};
[[nodiscard]] resource_list_item* resource_list_create_entry(resource_range* res, size_t extra_size);
void resource_list_free(list_links* head);

} // namespace tarvo
