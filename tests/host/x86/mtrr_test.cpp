// Memory-type range registers: the control file's text commands, the type
// names, the range checks, and the register values read and written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include <asm/cpu_probe.h>
#include <asm/mtrr.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

auto& msrs = x86_host::table_msrs();
const cpu_probe_ops& probe = *x86_host::table_probe();

struct command_row {
	const char* line;
	int result;
	bool disable;
	u64 base, size;
	unsigned int type;
};

TEST(Mtrr, TextCommands)
{
	const command_row rows[] = {
		{"base=0x100000 size=0x1000 type=write-back", 0, false, 0x100000, 0x1000, MTRR_TYPE_WRBACK},
		{"base=0xf0000000   size=0x100000  type=  write-combining", 0, false, 0xf0000000, 0x100000,
		 MTRR_TYPE_WRCOMB},
		{"base=4096 size=8192 type=uncachable", 0, false, 4096, 8192, MTRR_TYPE_UNCACHABLE},
		{"base=0x100000 size=0x1800 type=write-back", -EINVAL, false, 0, 0, 0},
		{"base=0x100800 size=0x1000 type=write-back", -EINVAL, false, 0, 0, 0},
		{"base=0x100000 size=0x1000 type=write-fast", -EINVAL, false, 0, 0, 0},
		{"base=0x100000 size=0x1000 type=?", 0, false, 0x100000, 0x1000, 2},
		{"size=0x1000 base=0x100000 type=write-back", -EINVAL, false, 0, 0, 0},
		{"base=0x100000 type=write-back", -EINVAL, false, 0, 0, 0},
		{"disable=3", 0, true, 0, 0, 0},
		{"disable=0x10", 0, true, 0, 0, 0},
		{"disable=x", -EINVAL, true, 0, 0, 0},
	};
	for (const command_row& r : rows) {
		char line[80];
		std::strcpy(line, r.line);
		mtrr_command cmd;
		ASSERT_EQ(mtrr_parse_command(line, &cmd), r.result) << r.line;
		if (r.result)
			continue;
		EXPECT_EQ(cmd.disable, r.disable) << r.line;
		if (!r.disable) {
			EXPECT_EQ(cmd.base, r.base) << r.line;
			EXPECT_EQ(cmd.size, r.size) << r.line;
			EXPECT_EQ(cmd.type, r.type) << r.line;
		}
	}
	char line[] = "disable=0x10";
	mtrr_command cmd;
	ASSERT_EQ(mtrr_parse_command(line, &cmd), 0);
	EXPECT_EQ(cmd.reg, 16u);
}

TEST(Mtrr, TypeNames)
{
	const char* const want[] = {"uncachable", "write-combining", "?", "?", "write-through", "write-protect",
				    "write-back", "?", "?", "?"};
	for (unsigned int t = 0; t < 10; t++)
		EXPECT_STREQ(mtrr_type_name(t), want[t]) << t;
}

TEST(Mtrr, RangesMustBeAlignedToTheirSize)
{
	boot_cpu_data = {};
	boot_cpu_data.family = 6;
	boot_cpu_data.model = 0x55;
	x86_host::log_clear();
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x100, 0x100, MTRR_TYPE_WRBACK), 0);
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0, 0x80000, MTRR_TYPE_WRBACK), 0);
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x180, 0x100, MTRR_TYPE_WRBACK), -EINVAL);
	EXPECT_NE(x86_host::log().find("mtrr: base(0x180000) is not aligned on a size(0x100000) boundary\n"),
		  std::string::npos);
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x100, 0x300, MTRR_TYPE_WRBACK), -EINVAL);
	// The first processors of family 6 want 4 MiB bases.
	boot_cpu_data.model = 1;
	boot_cpu_data.stepping = 7;
	const mtrr_range_ops* was = mtrr_active_ops;
	mtrr_active_ops = &mtrr_generic_ops;
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x100, 0x100, MTRR_TYPE_WRBACK), -EINVAL);
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x70000, 0x400, MTRR_TYPE_WRCOMB), -EINVAL);
	EXPECT_EQ(mtrr_generic_ops.validate_add_page(0x70000, 0x400, MTRR_TYPE_UNCACHABLE), 0);
	mtrr_active_ops = was;
}

TEST(Mtrr, RegistersWrittenAndReadBack)
{
	cpu_probe = &probe;
	msrs.clear();
	boot_cpu_data = {};
	boot_cpu_data.phys_bits = 40;
	mtrr_phys_hi_set(40);
	EXPECT_EQ(mtrr_phys_hi_reserved, 0xffffff00u);
	mtrr_var_count = 8;
	// 256 MiB write-combining at 3.75 GiB.
	mtrr_write_var_range(2, 0xf0000, 0x10000, MTRR_TYPE_WRCOMB);
	EXPECT_EQ(msrs[mtrr_base_msr(2)], 0xf0000001ull);
	EXPECT_EQ(msrs[mtrr_mask_msr(2)], 0xfff0000800ull);
	unsigned long base, size;
	mtrr_type type;
	mtrr_generic_ops.get(2, &base, &size, &type);
	EXPECT_EQ(base, 0xf0000ul);
	EXPECT_EQ(size, 0x10000ul);
	EXPECT_EQ(type, MTRR_TYPE_WRCOMB);
	// Size 0 clears the valid bit: the register reads as empty and is free.
	EXPECT_EQ(mtrr_generic_ops.get_free_region(0, 1, -1), 0);
	mtrr_write_var_range(2, 0, 0, MTRR_TYPE_UNCACHABLE);
	mtrr_generic_ops.get(2, &base, &size, &type);
	EXPECT_EQ(size, 0ul);
	// A mask the firmware left short of the address width is filled out
	// and reported.
	msrs[mtrr_base_msr(3)] = 0x80000000;
	msrs[mtrr_mask_msr(3)] = 0x80000800;
	x86_host::log_clear();
	mtrr_generic_ops.get(3, &base, &size, &type);
	EXPECT_EQ(size, 0x80000ul);
	EXPECT_NE(x86_host::log().find("mtrr: your BIOS has configured an incorrect mask, fixing it.\n"),
		  std::string::npos);
	EXPECT_NE(x86_host::log().find("<taint 11>"), std::string::npos);
	// A replacement register is taken as given; a full set has no room.
	EXPECT_EQ(mtrr_generic_ops.get_free_region(0, 1, 5), 5);
	for (unsigned int i = 0; i < 8; i++)
		mtrr_write_var_range(i, i * 0x100, 0x100, MTRR_TYPE_WRBACK);
	EXPECT_EQ(mtrr_generic_ops.get_free_region(0, 1, -1), -ENOSPC);
	cpu_probe = nullptr;
}

} // namespace
