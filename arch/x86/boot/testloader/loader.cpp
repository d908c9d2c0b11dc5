// The test loader's work: fill a boot-parameter page from the multiboot
// information, build identity tables (4- or 5-level, the word "la57" on the
// command line asks for 5), and enter the boot image's 64-bit entry.
#include "../bootparam.h"

using namespace tarvo;

extern "C" [[noreturn]] void enter_long_mode(u32 entry, u32 boot_params, u32 cr3, u32 cr4);

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u64 PAGE_FLAGS = 0x3;       // present, writable
constexpr u64 LARGE_PAGE_FLAGS = 0x83; // present, writable, 2 MiB
constexpr u32 CR4_PAE = 1 << 5;
constexpr u32 CR4_LA57 = 1 << 12;
constexpr u32 RELOCATED_IMAGE = 0x800000;
constexpr u32 RELOCATED_PARAMS = 0x600000;

alignas(4096) boot_params params;
alignas(4096) u64 pml5[512];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pd[4][512];
char cmdline[COMMAND_LINE_SIZE];

void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "dN"(port)); }
u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "dN"(port));
	return v;
}

void putc(char c)
{
	while (!(inb(COM1 + 5) & 0x20)) {
	}
	outb(static_cast<u8>(c), COM1);
}

void puts(const char* s)
{
	for (; *s; s++) {
		if (*s == '\n')
			putc('\r');
		putc(*s);
	}
}

void puthex(u32 v)
{
	puts("0x");
	for (int i = 28; i >= 0; i -= 4)
		putc("0123456789abcdef"[(v >> i) & 15]);
}

[[noreturn]] void fail(const char* why)
{
	puts("test loader: ");
	puts(why);
	puts("\n");
	for (;;)
		asm volatile("hlt");
}

u32 rd32(u32 addr) { return *reinterpret_cast<const volatile u32*>(addr); }

void copy(void* dst, const void* src, u32 n)
{
	for (u32 i = 0; i < n; i++)
		static_cast<u8*>(dst)[i] = static_cast<const u8*>(src)[i];
}

bool has_word(const char* line, const char* word)
{
	for (const char* p = line; *p; p++) {
		if (p != line && p[-1] != ' ')
			continue;
		const char* w = word;
		const char* q = p;
		while (*w && *q == *w) {
			q++;
			w++;
		}
		if (!*w && (*q == ' ' || !*q))
			return true;
	}
	return false;
}

bool cpu_has_la57()
{
	u32 a = 7, b, c = 0, d;
	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	return c & (1 << 16);
}

// Identity map of 0-4 GiB with 2 MiB pages; returns the top-level table.
u32 build_tables(bool five_level)
{
	for (u32 i = 0; i < 4; i++) {
		pdpt[i] = reinterpret_cast<u32>(pd[i]) | PAGE_FLAGS;
		for (u32 j = 0; j < 512; j++)
			pd[i][j] = ((u64(i) << 30) + (u64(j) << 21)) | LARGE_PAGE_FLAGS;
	}
	pml4[0] = reinterpret_cast<u32>(pdpt) | PAGE_FLAGS;
	if (!five_level)
		return reinterpret_cast<u32>(pml4);
	pml5[0] = reinterpret_cast<u32>(pml4) | PAGE_FLAGS;
	return reinterpret_cast<u32>(pml5);
}

void fill_memory_map(u32 mbi)
{
	if (!(rd32(mbi) & (1 << 6)))
		return;
	u32 p = rd32(mbi + 48), end = p + rd32(mbi + 44);
	unsigned n = 0;
	while (p < end && n < E820_MAX_ENTRIES_ZEROPAGE) {
		boot_e820_entry& e = params.e820_table[n++];
		e.addr = rd32(p + 4) | (u64(rd32(p + 8)) << 32);
		e.size = rd32(p + 12) | (u64(rd32(p + 16)) << 32);
		e.type = rd32(p + 20);
		p += rd32(p) + 4;
	}
	params.e820_entries = static_cast<u8>(n);
}

} // namespace

extern "C" [[noreturn]] void loader_main(u32 mbi)
{
	if ((rd32(mbi) & (1 << 2)) && rd32(mbi + 16)) {
		const char* line = reinterpret_cast<const char*>(rd32(mbi + 16));
		u32 i = 0;
		for (; line[i] && i < sizeof(cmdline) - 1; i++)
			cmdline[i] = line[i];
		cmdline[i] = 0;
	}
	if (!(rd32(mbi) & (1 << 3)) || rd32(mbi + 20) == 0)
		fail("no boot image module");
	u32 image = rd32(rd32(mbi + 24));
	// "relocate" runs the image from 8 MiB: low memory is then outside the
	// maps the decompressor builds, and its first touch there faults.
	if (has_word(cmdline, "relocate")) {
		const u32 size = rd32(rd32(mbi + 24) + 4) - image;
		copy(reinterpret_cast<void*>(RELOCATED_IMAGE), reinterpret_cast<const void*>(image), size);
		image = RELOCATED_IMAGE;
	}
	const u8* hdr = reinterpret_cast<const u8*>(image);
	if (rd32(image + 0x202) != SETUP_HEADER_MAGIC)
		fail("the module has no setup header");

	// The header as far as the jump at 0x200 says it reaches.
	copy(&params.hdr, hdr + SETUP_HEADER_OFFSET, 0x202 + hdr[0x201] - SETUP_HEADER_OFFSET);
	params.hdr.type_of_loader = 0xff;
	params.hdr.cmd_line_ptr = reinterpret_cast<u32>(cmdline);
	fill_memory_map(mbi);

	const u32 pm = image + (params.hdr.setup_sects + 1) * 512;
	const bool five = has_word(cmdline, "la57");
	if (five && !cpu_has_la57())
		fail("5-level paging asked for, but the processor has none");
	const u32 top = build_tables(five);

	boot_params* bp = &params;
	if (image == RELOCATED_IMAGE) {
		// The page and the command line move up as well, away from low memory.
		bp = reinterpret_cast<boot_params*>(RELOCATED_PARAMS);
		copy(bp, &params, sizeof(params));
		copy(reinterpret_cast<void*>(RELOCATED_PARAMS + sizeof(params)), cmdline, sizeof(cmdline));
		bp->hdr.cmd_line_ptr = RELOCATED_PARAMS + sizeof(params);
	}

	puts("test loader: entering entry64 at ");
	puthex(pm + 0x200);
	puts(five ? " with 5-level paging\n" : " with 4-level paging\n");
	enter_long_mode(pm + 0x200, reinterpret_cast<u32>(bp), top, CR4_PAE | (five ? CR4_LA57 : 0));
}
