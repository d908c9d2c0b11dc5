// The first C code of the kernel on the boot CPU: clean start-up page
// tables that grow on demand, cleared bss, the early exception table, and
// the boot data copied in; then the start-up driver.
#include <asm/bootparam_utils.h>
#include <asm/cpu_setup.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/x86_init.h>
#include <tarvo/start.h>

namespace tarvo {

extern "C" u64 early_top_table[PTRS_PER_TABLE];
extern "C" u64 init_top_pgt[PTRS_PER_TABLE];
extern "C" char __bss_start[], __brk_limit[];
extern "C" unsigned long init_stack[];

struct boot_params boot_params;
extern "C" int early_exception_depth;
int early_exception_depth;

// Page-table pages for on-demand mappings, handed out in order.
constexpr unsigned int EARLY_TABLE_POOL_PAGES = 64;
__attribute__((section(".bss..page_aligned"), aligned(PAGE_SIZE)))
static u64 early_table_pool[EARLY_TABLE_POOL_PAGES][PTRS_PER_TABLE];
static unsigned int early_table_next;

static constexpr u64 PTE_ADDR_MASK = 0x000ffffffffff000ULL;
static constexpr u64 PHYS_TO_IMAGE = static_cast<u64>(__START_KERNEL_map);

// Physical address of a kernel-image symbol.
static u64 image_phys(const void* p)
{
	return reinterpret_cast<u64>(p) - PHYS_TO_IMAGE + phys_base;
}

// Virtual address of a table reached through the image mapping: the pool
// lives in the image, so the entry's physical address maps back there.
static u64* image_virt(u64 phys)
{
	return reinterpret_cast<u64*>(phys - phys_base + PHYS_TO_IMAGE);
}

static void* phys_to_virt(u64 phys) { return reinterpret_cast<void*>(phys + PAGE_OFFSET); }

void early_page_table_reset()
{
	__builtin_memset(early_top_table, 0, (PTRS_PER_TABLE - 1) * sizeof(u64));
	early_table_next = 0;
	write_cr3(image_phys(early_top_table));
}

static u64* early_table_alloc()
{
	if (early_table_next >= EARLY_TABLE_POOL_PAGES)
		return nullptr;
	u64* table = early_table_pool[early_table_next++];
	__builtin_memset(table, 0, PAGE_SIZE);
	return table;
}

// The table an entry points to, made when the entry is empty.
static u64* early_table_walk(u64* entry)
{
	if (!*entry) {
		u64* table = early_table_alloc();
		if (!table)
			return nullptr;
		*entry = image_phys(table) + _KERNPG_TABLE;
	}
	return image_virt(*entry & PTE_ADDR_MASK);
}

bool early_page_table_map(unsigned long address, unsigned long entry)
{
	u64 phys = address - PAGE_OFFSET;
	if (phys >= MAX_EARLY_PHYS || __read_cr3() != image_phys(early_top_table))
		return false;
	for (;;) {
		u64* pud = early_table_walk(&early_top_table[(address >> PGDIR_SHIFT) % PTRS_PER_TABLE]);
		u64* pmd = pud ? early_table_walk(&pud[(address >> PUD_SHIFT) % PTRS_PER_TABLE]) : nullptr;
		if (pmd) {
			pmd[(address >> PMD_SHIFT) % PTRS_PER_TABLE] = entry;
			return true;
		}
		// The pool ran out: rebuild the on-demand mapping from scratch.
		early_page_table_reset();
	}
}

bool early_page_fault_map(unsigned long address)
{
	u64 phys = address - PAGE_OFFSET;
	return early_page_table_map(address, (phys & ~static_cast<u64>(PMD_SIZE - 1)) + __PAGE_KERNEL_LARGE_EXEC);
}

extern "C" void early_exception_dispatch(pt_regs* regs, unsigned long vector)
{
	constexpr unsigned long X86_TRAP_PF = 14;
	if (vector == X86_TRAP_PF && early_page_fault_map(read_cr2()))
		return;
	// Virtualization exceptions come only in TDX guests, which this
	// kernel does not detect yet.
	early_exception_fixup(regs, vector);
}

void boot_data_copy(void* real_mode_data)
{
	static u8 scratch[sizeof(struct boot_params)];
	__builtin_memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	boot_params_clean(&boot_params, scratch);
	u64 cmd_line = boot_params.hdr.cmd_line_ptr | (static_cast<u64>(boot_params.ext_cmd_line_ptr) << 32);
	if (cmd_line) {
		__builtin_memcpy(boot_command_line, phys_to_virt(cmd_line), COMMAND_LINE_SIZE);
		// The loader's text may be longer than the buffer: cut it there.
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" [[noreturn]] void x86_64_start(unsigned long real_mode_data_phys)
{
	constexpr unsigned long X86_CR4_PGE = 1UL << 7;
	constexpr unsigned long STACK_END_MAGIC = 0x57ac6e9d;

	// %gs points at the initial per-CPU copy (head code).
	this_cpu_var(cr4_shadow) = __read_cr4();
	unsigned long cr4 = this_cpu_var(cr4_shadow);
	cpu_efer_setup();
	early_page_table_reset();
	__builtin_memset(__bss_start, 0, static_cast<size_t>(__brk_limit - __bss_start));
	percpu_boot_offsets_init();
	init_stack[0] = STACK_END_MAGIC;
	__builtin_memset(init_top_pgt, 0, sizeof(init_top_pgt));
	__write_cr4(cr4 ^ X86_CR4_PGE);
	__write_cr4(cr4);
	idt_init_early_handlers();
	tdx_early_detect();
	boot_data_copy(phys_to_virt(real_mode_data_phys));
	init_top_pgt[PTRS_PER_TABLE - 1] = early_top_table[PTRS_PER_TABLE - 1];

	// An alternative entry may have left the page uncopied.
	if (!boot_params.hdr.version)
		boot_data_copy(phys_to_virt(real_mode_data_phys));
	legacy_platform_defaults();
	boot_start_sequence();
}

} // namespace tarvo
