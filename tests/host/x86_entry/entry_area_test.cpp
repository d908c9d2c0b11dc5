// Per-CPU entry areas: where each CPU's area lies, what one area holds,
// the entries written for it, and the set-up of all possible CPUs with the
// page-table writes recorded (the region's addresses are kernel addresses
// the host cannot touch).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <tarvo_host.h>

extern "C" unsigned long phys_base;
unsigned long phys_base;

namespace tarvo {

pteval_t __supported_pte_mask = ~0ULL;
pteval_t __default_kernel_pte_mask = ~0ULL;
unsigned long page_offset_base;
x86_cpu_info boot_cpu_data;
DEFINE_PER_CPU_PAGE_ALIGNED(gdt_page_t, gdt_page);
DEFINE_PER_CPU_PAGE_ALIGNED(tss_struct, cpu_tss_rw);

namespace {

std::map<unsigned long, pteval_t> written;

} // namespace

void kernel_set_pte_at(unsigned long va, pteval_t entry) { written[va] = entry; }

// The host's per-CPU copies stand where their frames would: address = frame.
phys_addr_t percpu_ptr_to_phys(const void* addr) { return reinterpret_cast<unsigned long>(addr); }

namespace {

constexpr pteval_t RO = 0x8000000000000121ULL;
constexpr pteval_t RW = 0x8000000000000163ULL;

// The examples: CPU n's area is n * 0x3b000 above 0xfffffe0000001000.
TEST(EntryAreaLayout, AreaAddresses)
{
	struct {
		unsigned int index;
		unsigned long address;
	} cases[] = {
		{ 0, 0xfffffe0000001000UL },  { 1, 0xfffffe000003c000UL },  { 2, 0xfffffe0000077000UL },
		{ 63, 0xfffffe0000e86000UL }, { 64, 0xfffffe0000ec1000UL },
	};
	for (const auto& c : cases) {
		EXPECT_EQ(entry_area_address(c.index), c.address) << c.index;
		EXPECT_EQ(pgd_index(c.address), CPU_ENTRY_AREA_PGD);
	}
	EXPECT_EQ(pgd_index(CPU_ENTRY_AREA_RO_IDT), CPU_ENTRY_AREA_PGD);
	EXPECT_EQ(CPU_ENTRY_AREA_SIZE, 59 * static_cast<unsigned long>(PAGE_SIZE));
	// Every possible CPU's area, and the page past the last, stay in the slot.
	EXPECT_LE(entry_area_address(NR_CPUS), CPU_ENTRY_AREA_BASE + PGDIR_SIZE);
}

// One area, page by page: what is mapped there, with which protection, and
// which pages are guards.
TEST(EntryAreaLayout, PagesOfOneArea)
{
	struct page_row {
		unsigned long offset;
		unsigned int pages;
		entry_area_backing backing;
		pteval_t prot;
	};
	const page_row expected[] = {
		{ 0x0, 1, entry_area_backing::gdt, RO },
		{ 0x1000, 1, entry_area_backing::entry_stack, RW },
		{ 0x2000, 5, entry_area_backing::tss, RO },
		{ 0x8000, 2, entry_area_backing::exception_stacks, RW },
		{ 0xb000, 2, entry_area_backing::exception_stacks, RW },
		{ 0xe000, 2, entry_area_backing::exception_stacks, RW },
		{ 0x11000, 2, entry_area_backing::exception_stacks, RW },
		{ 0x1a000, 1, entry_area_backing::debug_store, RW },
		{ 0x1b000, 32, entry_area_backing::none, 0x120 },
	};
	ASSERT_EQ(std::size(entry_area_layout), std::size(expected));
	std::vector<int> owner(CPU_ENTRY_AREA_SIZE / PAGE_SIZE, -1);
	for (size_t i = 0; i < std::size(expected); i++) {
		const entry_area_range& r = entry_area_layout[i];
		EXPECT_EQ(r.offset, expected[i].offset) << i;
		EXPECT_EQ(r.pages, expected[i].pages) << i;
		EXPECT_EQ(r.backing, expected[i].backing) << i;
		EXPECT_EQ(r.prot, expected[i].prot) << i;
		EXPECT_EQ(r.intel_only, r.offset >= 0x1a000) << i;
		for (unsigned int p = 0; p < r.pages; p++) {
			size_t page = r.offset / PAGE_SIZE + p;
			ASSERT_LT(page, owner.size());
			EXPECT_EQ(owner[page], -1) << "page " << page << " mapped twice";
			owner[page] = static_cast<int>(i);
		}
	}
	// Guards: below each stack, the reserved slots and the top guard.
	for (unsigned long off : { 0x7000UL, 0xa000UL, 0xd000UL, 0x10000UL })
		EXPECT_EQ(owner[off / PAGE_SIZE], -1) << std::hex << off;
	for (unsigned long off = 0x13000; off < 0x1a000; off += PAGE_SIZE)
		EXPECT_EQ(owner[off / PAGE_SIZE], -1) << std::hex << off;
	EXPECT_EQ(ENTRY_AREA_DS_BUFFERS + ENTRY_AREA_DS_BUFFER_PAGES * PAGE_SIZE, CPU_ENTRY_AREA_SIZE);
}

// The interrupt stacks' tops are the ends of the mapped stacks, and each
// stack's backing is its 8 KiB of the per-CPU block.
TEST(EntryAreaLayout, StackTops)
{
	const unsigned long stacks = entry_area_address(0) + ENTRY_AREA_STACKS;
	const unsigned long tops[] = { 0x3000, 0x6000, 0x9000, 0xc000, 0xf000 };
	for (unsigned int ist = 1; ist <= 5; ist++)
		EXPECT_EQ(entry_area_ist_top(stacks, ist), stacks + tops[ist - 1]) << ist;
	unsigned int n = 0;
	for (const entry_area_range& r : entry_area_layout) {
		if (r.backing != entry_area_backing::exception_stacks)
			continue;
		n++;
		EXPECT_EQ(r.backing_offset, (n - 1) * ENTRY_AREA_STACK_SIZE);
		EXPECT_EQ(r.pages * PAGE_SIZE, ENTRY_AREA_STACK_SIZE);
		EXPECT_EQ(entry_area_address(0) + r.offset + r.pages * PAGE_SIZE, entry_area_ist_top(stacks, n));
	}
	EXPECT_EQ(n, ENTRY_AREA_NR_STACKS);
}

TEST(EntryAreaEntry, Format)
{
	constexpr pteval_t no_nx = ~(1ULL << 63);
	constexpr pteval_t no_global = ~0x100ULL;
	struct {
		u64 phys;
		pteval_t prot, supported;
		bool global;
		pteval_t entry;
	} cases[] = {
		{ 0x1234000, RO, ~0ULL, true, 0x8000000001234121ULL },
		{ 0x1234fff, RW, ~0ULL, true, 0x8000000001234163ULL },
		{ 0x1234000, RW, no_nx, true, 0x0000000001234163ULL },
		// Without global pages the bit comes neither from the mask nor the rule.
		{ 0x1234000, RW & no_global, no_nx & no_global, false, 0x0000000001234063ULL },
		{ 0x1234000, RW, ~0ULL, false, 0x8000000001234163ULL },
		// Protection-none: frame bits inverted, global bit kept, nothing added.
		{ 0, 0x120, ~0ULL, true, 0x000ffffffffff120ULL },
		{ 0x5000, 0x120, no_nx, true, 0x000fffffffffa120ULL },
		{ 0x5000, 0, ~0ULL, true, 0 },
	};
	for (const auto& c : cases)
		EXPECT_EQ(entry_area_entry(c.phys, c.prot, c.supported, c.global), c.entry)
			<< std::hex << c.phys << " " << c.prot;
}

// entry_areas_setup over three possible CPUs, with each CPU's per-CPU copy
// placed in a buffer of the test and the direct mapping at offset 0.
class EntryAreasSetup : public ::testing::TestWithParam<u8> {
protected:
	static constexpr unsigned int CPUS = 3;

	void SetUp() override
	{
		saved_nr = nr_cpu_ids;
		std::copy(std::begin(__per_cpu_offset), std::end(__per_cpu_offset), saved_offsets);
		const unsigned long vars[][2] = {
			{ addr(&gdt_page), sizeof(gdt_page) },
			{ addr(&cpu_tss_rw), sizeof(cpu_tss_rw) },
			{ addr(&entry_area_index), sizeof(entry_area_index) },
			{ addr(&entry_area_stacks), sizeof(entry_area_stacks) },
			{ addr(&entry_stack_storage), sizeof(entry_stack_storage) },
			{ addr(&exception_stack_storage), sizeof(exception_stack_storage) },
			{ addr(&cpu_debug_store), sizeof(cpu_debug_store) },
		};
		lo = ~0UL;
		unsigned long hi = 0;
		for (const auto& v : vars) {
			lo = std::min(lo, v[0]);
			hi = std::max(hi, v[0] + v[1]);
		}
		span = (hi - lo + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1UL);
		copies = mmap(nullptr, span * CPUS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			      -1, 0);
		ASSERT_NE(copies, MAP_FAILED);
		nr_cpu_ids = CPUS;
		for (unsigned int cpu = 0; cpu < CPUS; cpu++)
			__per_cpu_offset[cpu] = addr(copies) + cpu * span - (lo & ~(PAGE_SIZE - 1UL));
		page_offset_base = 0;
		written.clear();
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		boot_cpu_data.vendor = GetParam();
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_PGE);
	}

	void TearDown() override
	{
		munmap(copies, span * CPUS);
		nr_cpu_ids = saved_nr;
		std::copy(std::begin(saved_offsets), std::end(saved_offsets), __per_cpu_offset);
	}

	template <typename T>
	static unsigned long addr(T* p)
	{
		return reinterpret_cast<unsigned long>(p);
	}

	unsigned int saved_nr;
	unsigned long saved_offsets[NR_CPUS];
	unsigned long lo, span;
	void* copies;
};

TEST_P(EntryAreasSetup, MapsEveryPossibleCpu)
{
	entry_areas_setup();
	const bool intel = GetParam() == X86_VENDOR_INTEL;
	size_t expected_entries = 0;
	for (unsigned int cpu = 0; cpu < CPUS; cpu++) {
		unsigned long area = entry_area_address(cpu);
		EXPECT_EQ(per_cpu(entry_area_index, cpu), cpu);
		EXPECT_EQ(get_cpu_entry_area(cpu), area);
		EXPECT_EQ(per_cpu(entry_area_stacks, cpu), area + 0x7000);
		EXPECT_EQ(entry_stack_top(cpu), area + 0x2000);
		struct {
			unsigned long offset;
			unsigned int pages;
			unsigned long phys; // 0: protection-none
			pteval_t prot;
		} rows[] = {
			{ 0x0, 1, addr(&per_cpu(gdt_page, cpu)), RO },
			{ 0x1000, 1, addr(&per_cpu(entry_stack_storage, cpu)), RW },
			{ 0x2000, 5, addr(&per_cpu(cpu_tss_rw, cpu)), RO },
			{ 0x8000, 2, addr(&per_cpu(exception_stack_storage, cpu)), RW },
			{ 0xb000, 2, addr(&per_cpu(exception_stack_storage, cpu)) + 0x2000, RW },
			{ 0xe000, 2, addr(&per_cpu(exception_stack_storage, cpu)) + 0x4000, RW },
			{ 0x11000, 2, addr(&per_cpu(exception_stack_storage, cpu)) + 0x6000, RW },
			{ 0x1a000, intel ? 1u : 0u, addr(&per_cpu(cpu_debug_store, cpu)), RW },
			{ 0x1b000, intel ? 32u : 0u, 0, 0 },
		};
		for (const auto& row : rows) {
			for (unsigned int p = 0; p < row.pages; p++) {
				unsigned long va = area + row.offset + p * PAGE_SIZE;
				auto it = written.find(va);
				ASSERT_NE(it, written.end()) << std::hex << va;
				pteval_t want = row.phys ? ((row.phys + p * PAGE_SIZE) | row.prot) : 0x000ffffffffff120ULL;
				EXPECT_EQ(it->second, want) << std::hex << va;
				expected_entries++;
			}
		}
	}
	// Nothing else: no guard page and no page outside the areas.
	EXPECT_EQ(written.size(), expected_entries);
	EXPECT_EQ(expected_entries, CPUS * (intel ? 48u : 15u));
}

// With global pages masked off for the kernel (as with page-table
// isolation), protections lose the bit before the entry rule adds it back
// only where the processor has global pages.
TEST_P(EntryAreasSetup, ProtectionsFollowTheKernelMask)
{
	__default_kernel_pte_mask = ~0x100ULL;
	__supported_pte_mask = ~(1ULL << 63);
	entry_areas_setup();
	__default_kernel_pte_mask = ~0ULL;
	__supported_pte_mask = ~0ULL;
	unsigned long area = entry_area_address(1);
	EXPECT_EQ(written[area] & 0xfff, 0x121u);
	EXPECT_EQ(written[area] >> 63, 0u);
	EXPECT_EQ(written[area + 0x1000] & 0xfff, 0x163u);
	if (GetParam() == X86_VENDOR_INTEL) {
		EXPECT_EQ(written[area + 0x1b000], 0x000ffffffffff020ULL);
	}
}

INSTANTIATE_TEST_SUITE_P(Vendors, EntryAreasSetup, ::testing::Values(u8{ X86_VENDOR_INTEL }, u8{ X86_VENDOR_AMD }));

} // namespace
} // namespace tarvo
