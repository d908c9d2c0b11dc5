// %pGp, %pGv, %pGg: flag words by name. The bit meanings belong to memory
// management; these tables only render them, in this order.
#include <tarvo/string.h>

#include "vsprintf_forms.h"

namespace tarvo {

namespace {

struct flag_name {
	u64 mask;
	const char* name;
};

constexpr flag_name page_flag_names[] = {
	{0x1, "locked"},	 {0x80, "waiters"},	    {0x4, "referenced"},    {0x8, "uptodate"},
	{0x10, "dirty"},	 {0x20, "lru"},		    {0x100, "active"},	    {0x200, "workingset"},
	{0x400, "owner_priv_1"}, {0x800, "owner_2"},	    {0x1000, "arch_1"},	    {0x2000, "reserved"},
	{0x4000, "private"},	 {0x8000, "private_2"},	    {0x2, "writeback"},	    {0x40, "head"},
	{0x10000, "reclaim"},	 {0x20000, "swapbacked"},   {0x40000, "unevictable"}, {0x80000, "mlocked"},
	{0x100000, "arch_2"},
};

constexpr flag_name vma_flag_names[] = {
	{0x1, "read"},
	{0x2, "write"},
	{0x4, "exec"},
	{0x8, "shared"},
	{0x10, "mayread"},
	{0x20, "maywrite"},
	{0x40, "mayexec"},
	{0x80, "mayshare"},
	{0x100, "growsdown"},
	{0x200, "uffd_missing"},
	{0x400, "pfnmap"},
	{0x1000, "uffd_wp"},
	{0x2000, "locked"},
	{0x4000, "io"},
	{0x8000, "seqread"},
	{0x10000, "randread"},
	{0x20000, "dontcopy"},
	{0x40000, "dontexpand"},
	{0x80000, "lockonfault"},
	{0x100000, "account"},
	{0x200000, "noreserve"},
	{0x400000, "hugetlb"},
	{0x800000, "sync"},
	{0x1000000, "pat"},
	{0x2000000, "wipeonfork"},
	{0x4000000, "dontdump"},
	{0x10000000, "mixedmap"},
	{0x20000000, "hugepage"},
	{0x40000000, "nohugepage"},
	{0x10000000000ULL, "droppable"},
	{0x80000000, "mergeable"},
};

// Combinations first, so that a full combination prints as one name.
constexpr flag_name gfp_flag_names[] = {
	{0x1c24ca, "GFP_TRANSHUGE"},
	{0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
	{0x100cca, "GFP_HIGHUSER_MOVABLE"},
	{0x100cc2, "GFP_HIGHUSER"},
	{0x100cc0, "GFP_USER"},
	{0x400cc0, "GFP_KERNEL_ACCOUNT"},
	{0xcc0, "GFP_KERNEL"},
	{0xc40, "GFP_NOFS"},
	{0x820, "GFP_ATOMIC"},
	{0xc00, "GFP_NOIO"},
	{0x2800, "GFP_NOWAIT"},
	{0x1, "GFP_DMA"},
	{0x2, "__GFP_HIGHMEM"},
	{0x4, "GFP_DMA32"},
	{0x20, "__GFP_HIGH"},
	{0x40, "__GFP_IO"},
	{0x80, "__GFP_FS"},
	{0x2000, "__GFP_NOWARN"},
	{0x4000, "__GFP_RETRY_MAYFAIL"},
	{0x8000, "__GFP_NOFAIL"},
	{0x10000, "__GFP_NORETRY"},
	{0x40000, "__GFP_COMP"},
	{0x100, "__GFP_ZERO"},
	{0x80000, "__GFP_NOMEMALLOC"},
	{0x20000, "__GFP_MEMALLOC"},
	{0x100000, "__GFP_HARDWALL"},
	{0x200000, "__GFP_THISNODE"},
	{0x10, "__GFP_RECLAIMABLE"},
	{0x8, "__GFP_MOVABLE"},
	{0x400000, "__GFP_ACCOUNT"},
	{0x1000, "__GFP_WRITE"},
	{0xc00, "__GFP_RECLAIM"},
	{0x400, "__GFP_DIRECT_RECLAIM"},
	{0x800, "__GFP_KSWAPD_RECLAIM"},
	{0x800000, "__GFP_ZEROTAGS"},
};

constexpr u64 PAGE_FLAGS_MASK = (1ULL << 21) - 1;

format_spec hex_spec() { return number_spec(16, -1, FMT_ALT | FMT_LOWER); }

char* emit_string(char* buf, char* end, const char* s) { return emit_block(buf, end, s, strlen(s)); }

template <size_t N>
char* emit_flag_names(char* buf, char* end, u64 value, const flag_name (&table)[N])
{
	for (const flag_name& f : table) {
		if ((value & f.mask) != f.mask)
			continue;
		buf = emit_string(buf, end, f.name);
		value &= ~f.mask;
		if (!value)
			break;
		buf = emit_char(buf, end, '|');
	}
	if (value)
		buf = emit_number(buf, end, value, hex_spec());
	return buf;
}

char* emit_page_flags(char* buf, char* end, u64 flags)
{
	struct field {
		const char* name;
		int shift;
		int width;
	};
	static constexpr field fields[] = {{"section", 45, 19}, {"zone", 43, 2}};
	format_spec dec = number_spec(10, -1, 0);

	buf = emit_number(buf, end, flags, hex_spec());
	buf = emit_char(buf, end, '(');
	bool bar = false;
	if (u64 main = flags & PAGE_FLAGS_MASK) {
		buf = emit_flag_names(buf, end, main, page_flag_names);
		bar = true;
	}
	for (const field& f : fields) {
		if (bar)
			buf = emit_char(buf, end, '|');
		buf = emit_string(buf, end, f.name);
		buf = emit_char(buf, end, '=');
		buf = emit_number(buf, end, (flags >> f.shift) & ((1ULL << f.width) - 1), dec);
		bar = true;
	}
	return emit_char(buf, end, ')');
}

} // namespace

char* emit_flags(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt)
{
	switch (fmt[1]) {
	case 'p':
	case 'v':
	case 'g':
		break;
	default:
		return emit_error_marker(buf, end, "(%pG?)", spec);
	}
	if (check_pointer_arg(&buf, end, ptr, spec))
		return buf;
	switch (fmt[1]) {
	case 'p':
		return emit_page_flags(buf, end, *static_cast<const unsigned long*>(ptr));
	case 'v':
		return emit_flag_names(buf, end, *static_cast<const unsigned long*>(ptr), vma_flag_names);
	default:
		return emit_flag_names(buf, end, *static_cast<const gfp_t*>(ptr), gfp_flag_names);
	}
}

} // namespace tarvo
