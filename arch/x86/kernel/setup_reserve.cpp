// The memory reservations of architecture set-up, made before any memory is
// handed out by the early allocator: the kernel image, the first 64 KiB,
// the initial RAM disk, the boot loader's setup data, the BIOS areas and
// the graphics-stolen pages of one processor family. Also the break area.
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/pci-direct.h>
#include <asm/setup.h>
#include <asm/setup_data.h>
#include <asm/uaccess.h>
#include <asm/x86_init.h>
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/init.h>
#include <tarvo/memblock.h>
#include <tarvo/printk.h>

extern "C" char _text[], __brk_base[], __brk_limit[], _end[];

namespace tarvo {

static u64 image_phys(const void* p) { return reinterpret_cast<u64>(p) - __START_KERNEL_map + phys_base; }

// --- The break area ---------------------------------------------------------------

static char* brk_end = __brk_base;
static bool brk_sealed;

void* brk_extend(size_t size, size_t align)
{
	BUG_ON(brk_sealed);
	BUG_ON(!align || (align & (align - 1)));
	char* p = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(brk_end) + align - 1) & ~(align - 1));
	BUG_ON(p + size > __brk_limit);
	brk_end = p + size;
	__builtin_memset(p, 0, size);
	return p;
}

void brk_seal()
{
	brk_sealed = true;
}

// --- Setup data ---------------------------------------------------------------------

bool setup_data_read(u64 phys, setup_data* hdr)
{
	if (phys >= MAX_EARLY_PHYS)
		return false;
	return !copy_from_kernel_nofault(hdr, reinterpret_cast<const void*>(PAGE_OFFSET + phys), sizeof(*hdr));
}

bool setup_indirect_read(u64 phys, setup_indirect* ind)
{
	if (phys >= MAX_EARLY_PHYS)
		return false;
	return !copy_from_kernel_nofault(ind, reinterpret_cast<const void*>(PAGE_OFFSET + phys + sizeof(setup_data)),
					 sizeof(*ind));
}

void setup_data_walk(bool (*visit)(u64 phys, const setup_data* hdr, void* arg), void* arg, const char* what)
{
	u64 pa = boot_params.hdr.setup_data;
	for (unsigned int n = 0; pa && n < SETUP_DATA_MAX_RECORDS; n++) {
		setup_data hdr;
		if (!setup_data_read(pa, &hdr) || hdr.len > SETUP_DATA_MAX_LEN) {
			pr_warn("%s: failed to memremap setup_data entry\n", what);
			return;
		}
		if (!visit(pa, &hdr, arg))
			return;
		pa = hdr.next;
	}
}

static bool setup_data_reserve_one(u64 pa, const setup_data* hdr, void*)
{
	(void)memblock_reserve(pa, sizeof(*hdr) + hdr->len);
	if (hdr->type != SETUP_INDIRECT)
		return true;
	setup_indirect ind;
	if (!setup_indirect_read(pa, &ind)) {
		pr_warn("setup: failed to memremap indirect setup_data\n");
		return false;
	}
	if (ind.type != SETUP_INDIRECT)
		(void)memblock_reserve(ind.addr, ind.len);
	return true;
}

// --- BIOS areas ---------------------------------------------------------------------

constexpr u64 BIOS_START_MIN = 0x20000;
constexpr u64 BIOS_START_MAX = 0x9f000;
constexpr u64 BIOS_END = 0x100000;
constexpr u64 BIOS_EBDA_SEGMENT = 0x40e;
constexpr u64 BIOS_RAM_SIZE_KB = 0x413;

static void bios_regions_reserve()
{
	if (!x86_platform.legacy.reserve_bios_regions)
		return;
	u16 base_kb = 0, ebda_seg = 0;
	(void)copy_from_kernel_nofault(&base_kb, reinterpret_cast<void*>(PAGE_OFFSET + BIOS_RAM_SIZE_KB), 2);
	(void)copy_from_kernel_nofault(&ebda_seg, reinterpret_cast<void*>(PAGE_OFFSET + BIOS_EBDA_SEGMENT), 2);
	u64 start = static_cast<u64>(base_kb) * 1024;
	if (start < BIOS_START_MIN || start > BIOS_START_MAX)
		start = BIOS_START_MAX;
	u64 ebda = static_cast<u64>(ebda_seg) << 4;
	if (ebda >= BIOS_START_MIN && ebda < start)
		start = ebda;
	(void)memblock_reserve(start, BIOS_END - start);
}

// --- Graphics-stolen pages -------------------------------------------------------------

static const u16 snb_gfx_ids[] = { 0x0102, 0x0112, 0x0122, 0x0106, 0x0116, 0x0126, 0x010a };
static const u64 snb_gfx_pages[] = { 0x20050000, 0x20110000, 0x20130000, 0x20138000, 0x40004000 };

static void snb_gfx_reserve()
{
	u32 id = read_pci_config(0, 2, 0, 0);
	if ((id & 0xffff) != 0x8086)
		return;
	bool match = false;
	for (u16 dev : snb_gfx_ids)
		match |= (id >> 16) == dev;
	if (!match)
		return;
	pr_debug("reserving inaccessible SNB gfx pages\n");
	for (u64 page : snb_gfx_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			pr_warn("failed to reserve 0x%08lx\n", static_cast<unsigned long>(page));
}

// --- The initial RAM disk ----------------------------------------------------------------

namespace {

u64 phys_initrd_start, phys_initrd_size;

// "initrd=" and "initrdmem=": start,size of a RAM disk already in memory,
// for boot loaders that cannot hand one over. Anything else (a file name
// meant for the firmware stub) is left alone.
int __init initrd_place_param(char* text)
{
	char* end;
	u64 start = memparse(text, &end);
	if (*end == ',') {
		phys_initrd_start = start;
		phys_initrd_size = memparse(end + 1, nullptr);
	}
	return 0;
}
int __init initrdmem_param(char* text) { return initrd_place_param(text); }
early_param("initrd", initrd_place_param);
early_param("initrdmem", initrdmem_param);

u64 loader_initrd_image()
{
	return boot_params.hdr.ramdisk_image | (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
}

u64 loader_initrd_size()
{
	return boot_params.hdr.ramdisk_size | (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
}

bool loader_gave_initrd() { return boot_params.hdr.type_of_loader && loader_initrd_image() && loader_initrd_size(); }

} // namespace

u64 initrd_location() { return loader_gave_initrd() ? loader_initrd_image() : phys_initrd_start; }

u64 initrd_length() { return loader_gave_initrd() ? loader_initrd_size() : phys_initrd_size; }

void initrd_reserve()
{
	u64 start = initrd_location(), size = initrd_length();
	if (start && size)
		(void)memblock_reserve(start, (size + PAGE_SIZE - 1) & ~static_cast<u64>(PAGE_SIZE - 1));
}

void early_reserve_memory()
{
	// The whole image: the per-CPU load area and the start-up sections lie
	// beyond the brk area.
	(void)memblock_reserve(image_phys(_text), static_cast<u64>(_end - _text));
	(void)memblock_reserve(0, 64 * 1024);
	setup_data_walk(setup_data_reserve_one, nullptr, "setup");
	bios_regions_reserve();
	snb_gfx_reserve();
}

} // namespace tarvo
