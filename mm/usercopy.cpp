// Hardened user-copy checks over the heap objects and the kernel text.
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/usercopy.h>
#include <tarvo/vmalloc.h>

#include "slab.h"
#include "vmalloc_internal.h"

// Kernel text bounds (weak: host builds have none).
extern "C" const char _stext[] __attribute__((weak));
extern "C" const char _etext[] __attribute__((weak));

namespace tarvo {

int usercopy_bypass;

namespace {

bool usercopy_checks_on = true;

int hardened_usercopy_param(char* value)
{
	bool on;
	if (!value || kstrtobool(value, &on)) {
		pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", value ? value : "");
		return 1;
	}
	usercopy_checks_on = on;
	return 1;
}

bool overlaps(unsigned long p, unsigned long n, unsigned long lo, unsigned long hi) { return p < hi && lo < p + n; }

// A valid direct-mapping address with a descriptor.
bool direct_addr_valid(unsigned long a)
{
	if (a < page_offset_base || a >= __START_KERNEL_map)
		return false;
	return frame_has_map((a - page_offset_base) >> PAGE_SHIFT);
}

void check_heap(const void* ptr, unsigned long n, bool to_user)
{
	unsigned long p = reinterpret_cast<unsigned long>(ptr);
	if (is_vmalloc_addr(ptr)) {
		vmap_area* va = va_busy_find(p);
		if (!va)
			usercopy_report_fatal("vmalloc", "no area", to_user, 0, n);
		if (n > va->range_end - p)
			usercopy_report_fatal("vmalloc", nullptr, to_user, p - va->range_start, n);
		return;
	}
	if (!direct_addr_valid(p))
		return;
	page* head = virt_to_head_page(ptr);
	if (PageSlab(head)) {
		slab_usercopy_check(ptr, n, page_slab(head), to_user);
	} else if (PageHead(head)) {
		unsigned long offset = p - reinterpret_cast<unsigned long>(page_address(head));
		if (n > (page_bytes << compound_order(head)) - offset)
			usercopy_report_fatal("page alloc", nullptr, to_user, offset, n);
	}
}

void check_text(unsigned long p, unsigned long n, bool to_user)
{
	if (!_stext)
		return;
	unsigned long lo = reinterpret_cast<unsigned long>(_stext), hi = reinterpret_cast<unsigned long>(_etext);
	if (overlaps(p, n, lo, hi))
		usercopy_report_fatal("kernel text", nullptr, to_user, p - lo, n);
	unsigned long alias = reinterpret_cast<unsigned long>(__va(__pa(lo)));
	if (alias != lo && overlaps(p, n, alias, alias + (hi - lo)))
		usercopy_report_fatal("linear kernel text", nullptr, to_user, p - alias, n);
}

} // namespace

__setup_param("hardened_usercopy=", hardened_usercopy, hardened_usercopy_param, 1);

void usercopy_late_init()
{
	if (!usercopy_checks_on)
		usercopy_bypass = 1;
}

void usercopy_report_fatal(const char* kind, const char* detail, bool to_user, unsigned long offset,
			   unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", kind ? kind : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __copy_overflow(int size, unsigned long count) { WARN(true, "Buffer overflow detected (%d < %lu)!\n", size, count); }

void slab_usercopy_check(const void* ptr, unsigned long n, slab* sl, bool to_user)
{
	kmem_cache* s = sl->slab_owner;
	unsigned long base = reinterpret_cast<unsigned long>(slab_address(sl));
	unsigned long p = reinterpret_cast<unsigned long>(ptr);
	if (p < base)
		usercopy_report_fatal("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	unsigned long offset = (p - base) % s->size;
	if (offset >= s->user_offset && offset - s->user_offset <= s->usersize &&
	    n <= s->user_offset - offset + s->usersize)
		return;
	usercopy_report_fatal("SLUB object", s->name, to_user, offset, n);
}

void __check_object_size(const void* ptr, unsigned long n, bool to_user)
{
	if (!n || __atomic_load_n(&usercopy_bypass, __ATOMIC_RELAXED) > 0)
		return;
	unsigned long p = reinterpret_cast<unsigned long>(ptr);
	if (p + n - 1 < p)
		usercopy_report_fatal("wrapped address", nullptr, to_user, 0, p + n);
	if (p <= 16)
		usercopy_report_fatal("null address", nullptr, to_user, p, n);
	check_heap(ptr, n, to_user);
	check_text(p, n, to_user);
}

} // namespace tarvo
