// The firmware memory map: normalising, editing, the "mem" and "memmap"
// options, queries, the PCI gap and the table printout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/e820.h>
#include <asm/setup.h>
#include <tarvo/errno.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

struct range {
	u64 addr, size;
	u32 type;
	bool operator==(const range& o) const { return addr == o.addr && size == o.size && type == o.type; }
};

std::ostream& operator<<(std::ostream& os, const range& r)
{
	return os << "[" << std::hex << r.addr << "+" << r.size << " t" << std::dec << r.type << "]";
}

void load(const std::vector<range>& ranges)
{
	e820_tables_reset();
	for (const range& r : ranges)
		e820__range_add(r.addr, r.size, static_cast<e820_type>(r.type));
}

std::vector<range> table()
{
	std::vector<range> out;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const e820_entry& e = e820_table->entries[i];
		if (e.size)
			out.push_back({ e.addr, e.size, e.type });
	}
	return out;
}

const u64 MB = 1ULL << 20;
const u64 GB = 1ULL << 30;

} // namespace

struct normalize_row {
	const char* name;
	std::vector<range> in;
	int result;
	std::vector<range> out;
};

TEST(E820, Normalize)
{
	const normalize_row rows[] = {
		{ "overlap goes to the larger type",
		  { { 0, 0x10000, 1 }, { 0x8000, 0x18000, 2 } }, 0,
		  { { 0, 0x8000, 1 }, { 0x8000, 0x18000, 2 } } },
		{ "adjacent RAM merges",
		  { { 0x100000, 0x100000, 1 }, { 0, 0x9f000, 1 }, { 0x9f000, 0x61000, 1 } }, 0,
		  { { 0, 0x200000, 1 } } },
		{ "adjacent legacy persistent memory stays apart",
		  { { 0x1000000, 0x1000000, 12 }, { 0x2000000, 0x1000000, 12 } }, 0,
		  { { 0x1000000, 0x1000000, 12 }, { 0x2000000, 0x1000000, 12 } } },
		{ "adjacent soft reserved stays apart",
		  { { 0x1000000, 0x1000, 0xefffffff }, { 0x1001000, 0x1000, 0xefffffff } }, 0,
		  { { 0x1000000, 0x1000, 0xefffffff }, { 0x1001000, 0x1000, 0xefffffff } } },
		{ "empty entries vanish, a hole stays",
		  { { 0, 0x1000, 1 }, { 0x5000, 0, 2 }, { 0x2000, 0x1000, 1 } }, 0,
		  { { 0, 0x1000, 1 }, { 0x2000, 0x1000, 1 } } },
		{ "one entry is refused", { { 0, 0x1000, 1 } }, -1, { { 0, 0x1000, 1 } } },
		{ "an end that overflows is refused",
		  { { 0, 0x1000, 1 }, { 0xfffffffffffff000ULL, 0x2000, 2 } }, -1,
		  { { 0, 0x1000, 1 }, { 0xfffffffffffff000ULL, 0x2000, 2 } } },
		{ "reserved inside RAM splits it",
		  { { 0, 0x100000, 1 }, { 0x40000, 0x1000, 2 } }, 0,
		  { { 0, 0x40000, 1 }, { 0x40000, 0x1000, 2 }, { 0x41000, 0xbf000, 1 } } },
	};
	for (const normalize_row& row : rows) {
		SCOPED_TRACE(row.name);
		load(row.in);
		EXPECT_EQ(e820__table_normalize(e820_table), row.result);
		EXPECT_EQ(table(), row.out);
	}
}

TEST(E820, UpdateAndRemove)
{
	load({ { 0, 0x9f000, 1 }, { 0x100000, 0xff00000, 1 } });
	// Inside one entry: split into three.
	EXPECT_EQ(e820__range_update(0x200000, 0x1000, E820_TYPE_RAM, E820_TYPE_RESERVED_KERN), 0x1000u);
	e820__table_normalize(e820_table);
	EXPECT_EQ(table(), (std::vector<range>{ { 0, 0x9f000, 1 },
						{ 0x100000, 0x100000, 1 },
						{ 0x200000, 0x1000, 128 },
						{ 0x201000, 0xfdff000, 1 } }));
	// Over the head of an entry and the tail of another.
	EXPECT_EQ(e820__range_remove(0x9e000, 0x63000, E820_TYPE_RAM, true), 0x1000u + 0x1000u);
	e820__table_normalize(e820_table);
	EXPECT_EQ(table(), (std::vector<range>{ { 0, 0x9e000, 1 },
						{ 0x101000, 0xff000, 1 },
						{ 0x200000, 0x1000, 128 },
						{ 0x201000, 0xfdff000, 1 } }));
	// A size that would overflow is cut at the top of the address space.
	EXPECT_EQ(e820__range_remove(0x8000000, ~0ULL, E820_TYPE_RAM, true), 0x10000000u - 0x8000000u);
}

TEST(E820DeathTest, UpdateToTheSameTypeIsABug)
{
	load({ { 0, 0x9f000, 1 }, { 0x100000, 0x100000, 1 } });
	EXPECT_DEATH(e820__range_update(0, 0x1000, E820_TYPE_RAM, E820_TYPE_RAM), "kernel BUG");
}

struct option_row {
	const char* name;
	const char* mem;
	std::vector<const char*> memmap;
	int mem_result;
	std::vector<range> out;
	int memmap_result = 0;
};

TEST(E820, MemAndMemmapOptions)
{
	const std::vector<range> base = { { 0, 0x9f000, 1 }, { 0x100000, 0x3ff00000, 1 }, { 0xfec00000, 0x1400000, 2 } };
	const option_row rows[] = {
		{ "mem cuts RAM", "512M", {}, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 512 * MB - 0x100000, 1 }, { 0xfec00000, 0x1400000, 2 } } },
		{ "mem of zero is refused", "0", {}, -EINVAL, base },
		{ "mem=nopentium is refused", "nopentium", {}, -EINVAL, base },
		{ "reserved range", nullptr, { "64M$0x10000000" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 0x10000000 - 0x100000, 1 }, { 0x10000000, 64 * MB, 2 },
		    { 0x14000000, 0x40000000 - 0x14000000, 1 }, { 0xfec00000, 0x1400000, 2 } } },
		{ "exactmap then RAM", nullptr, { "exactmap,640K@0,255M@1M" }, 0,
		  { { 0, 640 * 1024, 1 }, { MB, 255 * MB, 1 } } },
		{ "retype with both types", nullptr, { "1M%0x200000-1+2" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 0x100000, 1 }, { 0x200000, MB, 2 },
		    { 0x300000, 0x40000000 - 0x300000, 1 }, { 0xfec00000, 0x1400000, 2 } } },
		{ "equal types are refused, not fatal", nullptr, { "1M%0x200000-1+1" }, 0, base, -EINVAL },
		// Types are 32-bit: a wider one is refused, not cut to equal the
		// other type.
		{ "a type wider than 32 bits is refused", nullptr, { "4K%0x1000-1+0x100000001" }, 0, base, -EINVAL },
		{ "a wide old type is refused", nullptr, { "4K%0x1000-0x100000001+1" }, 0, base, -EINVAL },
		{ "add with only the new type", nullptr, { "1M%0x80000000+12" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 0x3ff00000, 1 }, { 0x80000000, MB, 12 }, { 0xfec00000, 0x1400000, 2 } } },
		{ "remove a type", nullptr, { "4M%0xfec00000-2" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 0x3ff00000, 1 }, { 0xff000000, 0x1000000, 2 } } },
		{ "trailing text invalidates the item", nullptr, { "1M%0x200000-1+2x" }, 0, base, -EINVAL },
		{ "a size alone cuts RAM", nullptr, { "256M" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 256 * MB - 0x100000, 1 }, { 0xfec00000, 0x1400000, 2 } } },
		{ "unparsable size is skipped, the next item applies", nullptr, { "junk,2M$0x20000000" }, 0,
		  { { 0, 0x9f000, 1 }, { 0x100000, 0x1ff00000, 1 }, { 0x20000000, 2 * MB, 2 },
		    { 0x20200000, 0x1fe00000, 1 }, { 0xfec00000, 0x1400000, 2 } }, -EINVAL },
	};
	for (const option_row& row : rows) {
		SCOPED_TRACE(row.name);
		load(base);
		if (row.mem) {
			std::string v = row.mem;
			EXPECT_EQ(e820_parse_mem(v.data()), row.mem_result);
		}
		for (const char* m : row.memmap) {
			std::string v = m;
			EXPECT_EQ(e820_parse_memmap(v.data()), row.memmap_result);
		}
		if (e820_userdef)
			e820__finish_early_params();
		else
			e820__table_normalize(e820_table);
		EXPECT_EQ(table(), row.out);
	}
}

// RAM that a user map adds where the firmware reported none is probed:
// where no memory responds, it is dropped with a message.
TEST(E820, UserRamThatDoesNotRespondIsDropped)
{
	const std::vector<range> firmware = { { 0, 0x9f000, 1 }, { MB, GB - MB, 1 }, { 0xfec00000, 0x1400000, 2 } };
	load(firmware);
	*e820_table_firmware = *e820_table;
	x86_host::ram_responds_below(GB + 256 * MB);
	x86_host::log_clear();
	std::string v = "1G@8G,512M@0x40000000";
	EXPECT_EQ(e820_parse_memmap(v.data()), 0);
	e820__finish_early_params();
	x86_host::ram_responds_below(~0ULL);
	EXPECT_EQ(table(), (std::vector<range>{ { 0, 0x9f000, 1 }, { MB, GB + 256 * MB - MB, 1 },
						{ 0xfec00000, 0x1400000, 2 } }));
	EXPECT_NE(x86_host::log().find("e820: no memory responds in [mem 0x50000000-0x5fffffff] given as RAM; "
				       "not using it\n"),
		  std::string::npos)
		<< x86_host::log();
	EXPECT_NE(x86_host::log().find("e820: no memory responds in [mem 0x200000000-0x23fffffff] given as RAM; "
				       "not using it\n"),
		  std::string::npos);
	// RAM the firmware reported is not probed.
	load(firmware);
	*e820_table_firmware = *e820_table;
	x86_host::ram_responds_below(0);
	v = "exactmap,636K@0,255M@1M";
	EXPECT_EQ(e820_parse_memmap(v.data()), 0);
	e820__finish_early_params();
	x86_host::ram_responds_below(~0ULL);
	EXPECT_EQ(table(), (std::vector<range>{ { 0, 636 * 1024, 1 }, { MB, 255 * MB, 1 } }));
}

TEST(E820, Queries)
{
	load({ { 0, 0x9f000, 1 }, { 0x9f000, 0x1000, 2 }, { 0x100000, 0x7ff00000, 1 }, { 0x80000000, 0x1000, 3 } });
	e820__table_normalize(e820_table);
	EXPECT_TRUE(e820__mapped_any(0x9e000, 0xa0000, E820_TYPE_RESERVED));
	EXPECT_FALSE(e820__mapped_any(0xa0000, 0x100000, static_cast<e820_type>(0)));
	EXPECT_NE(e820__mapped_all(0x1000, 0x2000, E820_TYPE_RAM), nullptr);
	EXPECT_EQ(e820__mapped_all(0x9e000, 0xa0000, E820_TYPE_RAM), nullptr);
	EXPECT_NE(e820__mapped_all(0x9e000, 0xa0000, static_cast<e820_type>(0)), nullptr);
	EXPECT_EQ(e820__get_entry_type(0x9f000, 0xa0000), 2);
	EXPECT_EQ(e820__get_entry_type(0xa0000, 0xa1000), -EINVAL);
	// RAM and ACPI count for the end of RAM.
	EXPECT_EQ(e820__end_of_ram_pfn(), 0x80001u);
	EXPECT_EQ(e820__end_of_low_ram_pfn(), 0x80001u);
}

TEST(E820, PciGap)
{
	load({ { 0, 0x9f000, 1 }, { 0x100000, 0xbff00000, 1 }, { 0xfec00000, 0x1400000, 2 } });
	e820__table_normalize(e820_table);
	x86_host::log_clear();
	e820__setup_pci_gap();
	EXPECT_EQ(pci_mem_start, 0xc0000000u);
	EXPECT_NE(x86_host::log().find("[mem 0xc0000000-0xfebfffff] available for PCI devices\n"), std::string::npos);

	// No gap of 4 MiB below 4 GiB: after the end of RAM.
	load({ { 0, 0xfff00000, 1 }, { 0xfff00000, 0x100000, 2 } });
	e820__table_normalize(e820_table);
	x86_host::log_clear();
	e820__setup_pci_gap();
	EXPECT_EQ(pci_mem_start, 0xfff00000u + MB);
	EXPECT_NE(x86_host::log().find("Cannot find an available gap in the 32-bit address range\n"), std::string::npos);
}

TEST(E820, BootMapAndPrintout)
{
	e820_tables_reset();
	boot_params = {};
	boot_params.e820_entries = 3;
	boot_params.e820_table[0] = { 0, 0x9fc00, 1 };
	boot_params.e820_table[1] = { 0x9fc00, 0x400, 2 };
	boot_params.e820_table[2] = { 0x100000, 0xfee0000, 1 };
	x86_host::log_clear();
	e820__memory_setup();
	EXPECT_EQ(x86_host::log(), "BIOS-provided physical RAM map:\n"
				   "BIOS-e820: [mem 0x0000000000000000-0x000000000009fbff] usable\n"
				   "BIOS-e820: [mem 0x000000000009fc00-0x000000000009ffff] reserved\n"
				   "BIOS-e820: [mem 0x0000000000100000-0x000000000ffdffff] usable\n");
	EXPECT_EQ(e820_table_firmware->nr_entries, 3u);

	// One entry only: the legacy sizes, E801 when it is the larger.
	boot_params.e820_entries = 1;
	boot_params.alt_mem_k = 64 * 1024;
	boot_params.screen_info.ext_mem_k = 15 * 1024;
	EXPECT_STREQ(e820__memory_setup_default(&boot_params), "BIOS-e801");
	EXPECT_EQ(table(), (std::vector<range>{ { 0, 0x9f000, 1 }, { MB, 64 * MB, 1 } }));
	boot_params.alt_mem_k = 0;
	EXPECT_STREQ(e820__memory_setup_default(&boot_params), "BIOS-88");
}

TEST(E820, TypeNames)
{
	char buf[32];
	EXPECT_STREQ(e820_type_name(E820_TYPE_RESERVED_KERN, buf, sizeof(buf)), "usable");
	EXPECT_STREQ(e820_type_name(E820_TYPE_NVS, buf, sizeof(buf)), "ACPI NVS");
	EXPECT_STREQ(e820_type_name(E820_TYPE_PMEM, buf, sizeof(buf)), "persistent (type 7)");
	EXPECT_STREQ(e820_type_name(static_cast<e820_type>(99), buf, sizeof(buf)), "type 99");
}
