// Searching the memory tree: walks over ranges of one kind, system RAM by
// page frames, how a range intersects ranges of a kind, mapping checks,
// and the depth-first order the proc files list.
#include <tarvo/errno.h>
#include <tarvo/ioport.h>
#include <tarvo/printk.h>
#include <tarvo/rwlock.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

namespace tarvo {

extern rwlock_t resource_tree_lock;

static constexpr unsigned int RESOURCE_PAGE_SHIFT = 12;
static constexpr u64 RESOURCE_PAGE_SIZE = 1ull << RESOURCE_PAGE_SHIFT;

int strict_iomem;

// The node after p in depth-first order; with skip_children its subtree is
// passed over.
static resource_range* next_resource(resource_range* p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

static bool resource_matches(const resource_range* p, unsigned long flags, unsigned long desc)
{
	return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

// The first range of the kind overlapping [start, end], clipped into out.
static int iomem_next_match(u64 start, u64 end, unsigned long flags, unsigned long desc, resource_range* out)
{
	if (start >= end || !out)
		return -EINVAL;
	read_lock(&resource_tree_lock);
	resource_range* p = iomem_resource.child;
	while (p) {
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start) {
			p = next_resource(p, true);
			continue;
		}
		if (resource_matches(p, flags, desc))
			break;
		p = next_resource(p, false);
	}
	if (p) {
		*out = {start > p->start ? start : p->start,
			end < p->end ? end : p->end,
			p->name,
			p->flags,
			p->desc,
			p->parent,
			nullptr,
			nullptr};
	}
	read_unlock(&resource_tree_lock);
	return p ? 0 : -ENODEV;
}

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void* arg,
			int (*func)(resource_range*, void*))
{
	int ret = -EINVAL;
	resource_range res;
	while (start < end && !iomem_next_match(start, end, flags, desc, &res)) {
		ret = func(&res, arg);
		if (ret || res.end == ~0ull)
			break;
		start = res.end + 1;
	}
	return ret;
}

int walk_sysram_ranges(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*))
{
	return walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, start, end, arg, func);
}

int walk_busy_mem_ranges(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*))
{
	return walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_MEM | IORESOURCE_BUSY, start, end, arg, func);
}

int walk_sysram_ranges_reverse(u64 start, u64 end, void* arg, int (*func)(resource_range*, void*))
{
	size_t count = 0, capacity = 0;
	resource_range* ranges = nullptr;
	resource_range res;
	while (start < end &&
	       !iomem_next_match(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &res)) {
		if (count == capacity) {
			capacity += 16;
			auto* grown = static_cast<resource_range*>(krealloc(ranges, capacity * sizeof(res), GFP_KERNEL));
			if (!grown) {
				kfree(ranges);
				return -1;
			}
			ranges = grown;
		}
		ranges[count++] = res;
		if (res.end == ~0ull)
			break;
		start = res.end + 1;
	}
	int ret = -1;
	while (count--) {
		ret = func(&ranges[count], arg);
		if (ret)
			break;
	}
	kfree(ranges);
	return ret;
}

int walk_system_ram_pfn_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
			      int (*func)(unsigned long, unsigned long, void*))
{
	u64 start = static_cast<u64>(start_pfn) << RESOURCE_PAGE_SHIFT;
	const u64 end = (static_cast<u64>(start_pfn + nr_pages) << RESOURCE_PAGE_SHIFT) - 1;
	int ret = -EINVAL;
	resource_range res;
	while (start < end &&
	       !iomem_next_match(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &res)) {
		const unsigned long first = static_cast<unsigned long>((res.start + RESOURCE_PAGE_SIZE - 1) >>
								       RESOURCE_PAGE_SHIFT);
		const unsigned long past = static_cast<unsigned long>((res.end + 1) >> RESOURCE_PAGE_SHIFT);
		if (past > first)
			ret = func(first, past - first, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

static int found_page(unsigned long, unsigned long, void*) { return 1; }

bool page_is_ram(unsigned long pfn) { return walk_system_ram_pfn_range(pfn, 1, nullptr, found_page) == 1; }

// Counts, for one top-level range, whether the kind covers [start, end].
static void intersect_descendants(const resource_range* top, resource_size_t start, resource_size_t end,
				  unsigned long flags, unsigned long desc, int* type, int* other)
{
	resource_size_t uncovered = start > top->start ? start : top->start;
	const resource_size_t stop = end < top->end ? end : top->end;
	bool covered = false;
	for (resource_range* d = top->child; d && d != top->sibling;) {
		if (d->start > stop)
			break;
		if (d->end >= start && resource_matches(d, flags, desc)) {
			(*type)++;
			if (d->start > uncovered)
				break; // a gap
			if (d->end >= stop) {
				covered = true;
				break;
			}
			uncovered = d->end + 1;
		}
		resource_range* next = next_resource(d, false);
		const resource_range* up = next ? next->parent : nullptr;
		while (up && up != top)
			up = up->parent;
		d = up == top ? next : nullptr;
	}
	if (!covered)
		(*other)++;
}

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	const resource_size_t end = start + size - 1;
	int type = 0, other = 0;
	read_lock(&resource_tree_lock);
	for (resource_range* p = iomem_resource.child; p; p = p->sibling) {
		if (p->start > end || p->end < start)
			continue;
		if (resource_matches(p, flags, desc))
			type++;
		else
			intersect_descendants(p, start, end, flags, desc, &type, &other);
	}
	read_unlock(&resource_tree_lock);
	if (!type)
		return REGION_DISJOINT;
	return other ? REGION_MIXED : REGION_INTERSECTS;
}

int iomem_mapping_check(resource_size_t addr, unsigned long size)
{
	const resource_size_t first = addr & ~(RESOURCE_PAGE_SIZE - 1);
	const resource_size_t last = ((addr + size + RESOURCE_PAGE_SIZE - 1) & ~(RESOURCE_PAGE_SIZE - 1)) - 1;
	int err = 0;
	read_lock(&resource_tree_lock);
	for (resource_range* p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start > last)
			break;
		if (p->end < first)
			continue;
		if (p->start <= first && p->end >= last)
			continue;
		if (p->flags & IORESOURCE_BUSY)
			continue;
		const resource_size_t req_end = addr + size - 1;
		pr_warn("resource: resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &req_end, p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_tree_lock);
	return err;
}

bool iomem_page_is_exclusive(u64 addr)
{
	const u64 first = addr & ~(RESOURCE_PAGE_SIZE - 1);
	const u64 last = first + RESOURCE_PAGE_SIZE - 1;
	bool exclusive = false;
	read_lock(&resource_tree_lock);
	for (resource_range* p = iomem_resource.child; p;) {
		if (p->start > last)
			break;
		if (p->end < first) {
			p = next_resource(p, true);
			continue;
		}
		const bool sysram = (p->flags & IORESOURCE_SYSRAM) && (p->flags & IORESOURCE_EXCLUSIVE);
		const bool busy = strict_iomem && (p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE);
		if (sysram || busy) {
			exclusive = true;
			break;
		}
		p = next_resource(p, false);
	}
	read_unlock(&resource_tree_lock);
	return exclusive;
}

// --- The proc files' view ----------------------------------------------------------------------

bool resource_tree_nth(resource_range* root, size_t pos, resource_range* out, int* depth)
{
	read_lock(&resource_tree_lock);
	resource_range* p = root->child;
	for (size_t i = 0; p && i < pos; i++)
		p = next_resource(p, false);
	if (p) {
		*out = *p;
		int d = 0;
		for (const resource_range* up = p->parent; up && up != root; up = up->parent)
			d++;
		*depth = d;
	}
	read_unlock(&resource_tree_lock);
	return p != nullptr;
}

int resource_tree_line(char* buf, size_t size, const resource_range* root, const resource_range* r, int depth,
		       bool show_addresses)
{
	const int width = root->end < 0x10000 ? 4 : 8;
	const int indent = 2 * (depth < 5 ? depth : 5);
	const unsigned long long start = show_addresses ? r->start : 0;
	const unsigned long long end = show_addresses ? r->end : 0;
	return scnprintf(buf, size, "%*s%0*llx-%0*llx : %s\n", indent, "", width, start, width, end,
			 r->name ? r->name : "<BAD>");
}

} // namespace tarvo
