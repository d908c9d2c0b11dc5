// The /proc/vmallocinfo text for a fixed set of ranges: one line per busy
// range in address order, filling areas and bare ranges skipped, lazy
// ranges last.
#include <gtest/gtest.h>

#include <string>

#include <tarvo/seq_buf.h>
#include <tarvo/sprintf.h>

#include "../../../mm/vmalloc_internal.h"

using namespace tarvo;

namespace {

constexpr unsigned long lo = 0x100000000UL;
constexpr unsigned long hi = lo + (64UL << 20);
constexpr unsigned long pg = 4096;

unsigned long place(unsigned long at, unsigned long size, unsigned long flags, vm_struct* area)
{
	long a = va_range_alloc(size, pg, at, at + size, GFP_KERNEL, flags, area);
	EXPECT_EQ(a, static_cast<long>(at));
	return static_cast<unsigned long>(a);
}

std::string show()
{
	static char buf[4096];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	vmallocinfo_show(&s);
	EXPECT_FALSE(seq_buf_has_overflowed(&s));
	return std::string(buf, seq_buf_used(&s));
}

TEST(Vmallocinfo, FixedState)
{
	int saved = kptr_restrict;
	kptr_restrict = 1; // raw addresses for a reader who may see them
	va_tree_init(lo, hi);

	vm_struct one{};   // vmalloc(1): one page and its guard
	one.flags = VM_VMALLOC;
	one.page_count = 1;
	one.caller = reinterpret_cast<void*>(0xffffffff81234567UL);
	place(lo, 2 * pg, 0, &one);

	vm_struct filling{}; // still being filled: hidden
	filling.flags = VM_VMALLOC | VM_FILLING;
	place(lo + 0x10000, 2 * pg, 0, &filling);

	place(lo + 0x20000, 65 * pg, VMAP_RAM, nullptr); // vm_map_ram of 65 pages
	place(lo + 0x80000, pg, 0, nullptr);             // bare range: hidden

	vm_struct io{};
	io.flags = VM_IOREMAP;
	io.phys_base = 0xfee00000;
	place(lo + 0x100000, 2 * pg, 0, &io);

	vm_struct big{}; // page array itself in the window
	big.flags = VM_VMALLOC | VM_USER;
	big.page_count = 1024;
	big.page_array = reinterpret_cast<page**>(VMALLOC_START + 0x3000);
	place(lo + 0x200000, 1025 * pg, 0, &big);

	vm_struct mapped{};
	mapped.flags = VM_VMAP | VM_PIECEMEAL | VM_COHERENT;
	place(lo + 0x800000, 3 * pg, 0, &mapped);

	unsigned long gone = place(lo + 0x900000, 4 * pg, 0, nullptr);
	va_free_lazy(va_busy_take(gone));

	EXPECT_EQ(show(),
		  "0x0000000100000000-0x0000000100002000    8192 0xffffffff81234567 pages=1 vmalloc\n"
		  "0x0000000100020000-0x0000000100061000  266240 vm_map_ram\n"
		  "0x0000000100100000-0x0000000100102000    8192 phys=0x00000000fee00000 ioremap\n"
		  "0x0000000100200000-0x0000000100601000 4198400 pages=1024 vmalloc user vpages\n"
		  "0x0000000100800000-0x0000000100803000   12288 sparse vmap dma-coherent\n"
		  "0x0000000100900000-0x0000000100904000   16384 unpurged vm_area\n");

	// Filled: the area shows up in its place.
	filling.flags &= ~VM_FILLING;
	filling.page_count = 1;
	std::string text = show();
	EXPECT_NE(text.find("0x0000000100010000-0x0000000100012000    8192 pages=1 vmalloc\n"), std::string::npos);
	va_teardown();
	kptr_restrict = saved;
}

} // namespace
