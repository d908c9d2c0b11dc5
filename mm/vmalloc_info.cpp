// Views of the vmalloc window: the text of /proc/vmallocinfo, reads of
// window memory for the core-image file, and the area behind an address
// for fault reports.
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/seq_buf.h>
#include <tarvo/string.h>

#include "vmalloc_internal.h"

namespace tarvo {

namespace {

void show_area(seq_buf* s, const vmap_area* va)
{
	const vm_struct* v = va->area;
	if (!v) {
		if (va->range_flags & VMAP_RAM)
			seq_buf_printf(s, "0x%pK-0x%pK %7ld vm_map_ram\n", reinterpret_cast<void*>(va->range_start),
				       reinterpret_cast<void*>(va->range_end),
				       static_cast<long>(va->range_end - va->range_start));
		return;
	}
	if (__atomic_load_n(&v->flags, __ATOMIC_ACQUIRE) & VM_FILLING)
		return;
	char* end = static_cast<char*>(v->addr) + v->size;
	seq_buf_printf(s, "0x%pK-0x%pK %7ld", v->addr, end, static_cast<long>(v->size));
	if (v->caller)
		seq_buf_printf(s, " %pS", v->caller);
	if (v->page_count)
		seq_buf_printf(s, " pages=%d", static_cast<int>(v->page_count));
	if (v->phys_base)
		seq_buf_printf(s, " phys=%pa", &v->phys_base);
	static constexpr struct {
		unsigned long flag;
		const char* name;
	} names[] = {
		{ VM_IOREMAP, " ioremap" }, { VM_PIECEMEAL, " sparse" }, { VM_VMALLOC, " vmalloc" },
		{ VM_VMAP, " vmap" },	    { VM_USER, " user" },	  { VM_COHERENT, " dma-coherent" },
	};
	for (const auto& n : names)
		if (v->flags & n.flag)
			seq_buf_puts(s, n.name);
	if (v->page_array && is_vmalloc_addr(v->page_array))
		seq_buf_puts(s, " vpages");
	seq_buf_putc(s, '\n');
}

// Copies [addr, addr + n) of one area: its mapped pages, zeros elsewhere.
void read_pages(char* buf, unsigned long addr, size_t n, const vmap_area* va)
{
	const vm_struct* v = va->area;
	bool zero = v && (v->flags & (VM_FILLING | VM_IOREMAP | VM_PIECEMEAL));
	bool block = !v && (va->range_flags & VMAP_BLOCK);
	while (n) {
		size_t chunk = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
		chunk = chunk < n ? chunk : n;
		page* p = nullptr;
		if (!zero && (!block || vmap_block_page_used(addr)))
			p = vmalloc_to_page(reinterpret_cast<void*>(addr));
		if (p)
			memcpy(buf, static_cast<char*>(page_address(p)) + (addr & (PAGE_SIZE - 1)), chunk);
		else
			memset(buf, 0, chunk);
		buf += chunk;
		addr += chunk;
		n -= chunk;
	}
}

// The busy range with the lowest start at or after `addr` that ends after
// it, over all nodes; NULL when none.
const vmap_area* busy_next(unsigned long addr)
{
	const vmap_area* best = nullptr;
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		SpinGuard g(vmap_nodes[i].busy.lock);
		const vmap_area* va;
		list_for_each_entry(va, &vmap_nodes[i].busy.list, list_link) {
			if (va->range_end <= addr)
				continue;
			if (!best || va->range_start < best->range_start)
				best = va;
			break;
		}
	}
	return best;
}

} // namespace

void vmallocinfo_show(seq_buf* s)
{
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		SpinGuard g(vmap_nodes[i].busy.lock);
		const vmap_area* va;
		list_for_each_entry(va, &vmap_nodes[i].busy.list, list_link) show_area(s, va);
	}
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		SpinGuard g(vmap_nodes[i].lazy.lock);
		const vmap_area* va;
		list_for_each_entry(va, &vmap_nodes[i].lazy.list, list_link)
			seq_buf_printf(s, "0x%pK-0x%pK %7ld unpurged vm_area\n", reinterpret_cast<void*>(va->range_start),
				       reinterpret_cast<void*>(va->range_end),
				       static_cast<long>(va->range_end - va->range_start));
	}
}

size_t vmalloc_read_iter(char* buf, unsigned long addr, size_t count)
{
	if (addr + count < addr)
		count = ~0UL - addr;
	size_t done = 0;
	while (done < count) {
		unsigned long at = addr + done;
		const vmap_area* va = busy_next(at);
		unsigned long stop = addr + count;
		if (!va || va->range_start >= stop) {
			memset(buf + done, 0, count - done);
			break;
		}
		if (va->range_start > at) {
			memset(buf + done, 0, va->range_start - at);
			done += va->range_start - at;
			at = va->range_start;
		}
		unsigned long e = va->range_end < stop ? va->range_end : stop;
		read_pages(buf + done, at, e - at, va);
		done += e - at;
	}
	return done;
}

bool vmalloc_describe_addr(const void* addr)
{
	unsigned long a = (reinterpret_cast<unsigned long>(addr) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	if (!nr_vmap_nodes)
		return false;
	vmap_node* vn = addr_to_node(a);
	if (!spin_trylock(&vn->busy.lock))
		return false;
	bool found = false;
	const vmap_area* va;
	list_for_each_entry(va, &vn->busy.list, list_link) {
		if (a < va->range_start || a >= va->range_end)
			continue;
		if (va->area) {
			pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n",
				static_cast<unsigned int>((va->range_end - va->range_start) / PAGE_SIZE), va->range_start,
				va->area->caller);
			found = true;
		}
		break;
	}
	spin_unlock(&vn->busy.lock);
	return found;
}

} // namespace tarvo
