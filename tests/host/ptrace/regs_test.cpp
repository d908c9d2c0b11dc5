// The register view: the block's layout against the frame, the hidden
// trap flag, selector privilege, writable flags and base limits.
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>

namespace tarvo {
namespace {

constexpr unsigned long TF = 0x100;

struct fixture {
	pt_regs regs{};
	u16 ds = 0, es = 0, fs = 0, gs = 0;
	unsigned long fs_base = 0, gs_base = 0, flags = 0;
	user_reg_view view{ &regs, &ds, &es, &fs, &gs, &fs_base, &gs_base, &flags, false };
};

TEST(PtraceRegs, BlockOffsetsMatchTheFrame)
{
	static_assert(offsetof(pt_regs, ax) == UREG_AX);
	static_assert(offsetof(pt_regs, orig_ax) == UREG_ORIG_AX);
	static_assert(offsetof(pt_regs, ip) == UREG_IP);
	static_assert(offsetof(pt_regs, flags) == UREG_FLAGS);
	static_assert(offsetof(pt_regs, ss) == UREG_SS);
	static_assert(sizeof(pt_regs) == USER_REGS_FRAME_SIZE);
	fixture f;
	// Every frame word reads and writes one to one.
	for (unsigned int off = 0; off < USER_REGS_FRAME_SIZE; off += 8) {
		if (off == UREG_CS || off == UREG_SS || off == UREG_FLAGS)
			continue;
		ASSERT_EQ(user_view_write(&f.view, off, 0x1000 + off), 0) << off;
		EXPECT_EQ(reinterpret_cast<unsigned long*>(&f.regs)[off / 8], 0x1000 + off) << off;
		EXPECT_EQ(user_view_read(&f.view, off), 0x1000 + off) << off;
	}
}

TEST(PtraceRegs, SelectorRules)
{
	struct row {
		unsigned int off;
		u64 value;
		int result;
	} rows[] = {
		{ UREG_CS, 0x10, -EIO }, { UREG_CS, 0x33, 0 },	 { UREG_CS, 0, -EIO },	{ UREG_SS, 0, -EIO },
		{ UREG_SS, 0x2b, 0 },	 { UREG_DS, 0, 0 },	 { UREG_DS, 0x18, -EIO }, { UREG_ES, 0x2b, 0 },
		{ UREG_FS, 0x63, 0 },	 { UREG_GS, 0x62, -EIO },
	};
	for (const row& r : rows) {
		fixture f;
		EXPECT_EQ(user_view_write(&f.view, r.off, r.value), r.result) << r.off << " " << r.value;
		if (!r.result) {
			EXPECT_EQ(user_view_read(&f.view, r.off), r.value & 0xffff);
		}
	}
	fixture cur;
	cur.view.is_current = true;
	EXPECT_EQ(user_view_write(&cur.view, UREG_DS, 0), -EIO) << "the running task's selectors are live";
}

TEST(PtraceRegs, CodeAndStackSelectorsReadAs16Bits)
{
	fixture f;
	f.regs.cs = 0xdead0033;
	EXPECT_EQ(user_view_read(&f.view, UREG_CS), 0x33u);
}

TEST(PtraceRegs, KernelTrapFlagIsHiddenAndKept)
{
	fixture f;
	f.regs.flags = 0x202 | TF;
	f.flags = 1UL << THREAD_FORCED_TF;
	EXPECT_EQ(user_view_read(&f.view, UREG_FLAGS), 0x202u);
	ASSERT_EQ(user_view_write(&f.view, UREG_FLAGS, 0x203), 0);
	EXPECT_EQ(f.regs.flags, 0x203 | TF) << "stepping goes on";
	EXPECT_TRUE(f.flags & (1UL << THREAD_FORCED_TF));
	// The program's own TF: the kernel no longer owns it.
	ASSERT_EQ(user_view_write(&f.view, UREG_FLAGS, 0x202 | TF), 0);
	EXPECT_FALSE(f.flags & (1UL << THREAD_FORCED_TF));
	EXPECT_EQ(user_view_read(&f.view, UREG_FLAGS), 0x202 | TF);
}

TEST(PtraceRegs, OnlyArithmeticAndControlFlagsChange)
{
	fixture f;
	f.regs.flags = 0x202; // IF and the fixed bit
	ASSERT_EQ(user_view_write(&f.view, UREG_FLAGS, ~0UL), 0);
	EXPECT_EQ(f.regs.flags, 0x202 | USER_FLAGS_WRITABLE);
	ASSERT_EQ(user_view_write(&f.view, UREG_FLAGS, 0), 0);
	EXPECT_EQ(f.regs.flags, 0x202u) << "IF and IOPL stay";
}

TEST(PtraceRegs, BasesStayInUserSpace)
{
	fixture f;
	EXPECT_EQ(user_view_write(&f.view, UREG_FS_BASE, 0x7ffffffff000), -EIO);
	EXPECT_EQ(user_view_write(&f.view, UREG_GS_BASE, ~0UL), -EIO);
	EXPECT_EQ(user_view_write(&f.view, UREG_FS_BASE, 0x7fffffffefff), 0);
	EXPECT_EQ(f.fs_base, 0x7fffffffefffUL);
	EXPECT_EQ(user_view_read(&f.view, UREG_FS_BASE), 0x7fffffffefffUL);
}

TEST(PtraceRegs, RegisterNames)
{
	// Every frame word has exactly one name, and the names lead back.
	for (unsigned int off = 0; off < USER_REGS_FRAME_SIZE; off += 8) {
		const char* name = reg_name_by_offset(off);
		ASSERT_NE(name, nullptr) << off;
		EXPECT_EQ(reg_offset_by_name(name), static_cast<int>(off)) << name;
	}
	EXPECT_EQ(reg_offset_by_name("ip"), static_cast<int>(offsetof(pt_regs, ip)));
	EXPECT_EQ(reg_offset_by_name("orig_ax"), 120);
	EXPECT_EQ(reg_offset_by_name("rax"), -EINVAL);
	EXPECT_EQ(reg_offset_by_name("i"), -EINVAL);
	EXPECT_EQ(reg_name_by_offset(168), nullptr) << "the bases are not frame words";
	EXPECT_EQ(reg_name_by_offset(4), nullptr);
}

TEST(PtraceRegs, InstructionsThatSetTheTrapFlag)
{
	struct row {
		std::vector<u8> bytes;
		bool long_mode;
		bool sets;
	} rows[] = {
		{ { 0x9d }, true, true },		   // popf
		{ { 0xcf }, true, true },		   // iret
		{ { 0x48, 0xcf }, true, true },		   // iretq
		{ { 0x48, 0xcf }, false, false },	   // 0x48 is an instruction outside 64-bit mode
		{ { 0x66, 0xf3, 0x2e, 0x9d }, true, true }, // prefixes first
		{ { 0x90, 0x9d }, true, false },	   // nop
		{ { 0x66, 0x66 }, true, false },	   // ran out of bytes
		{ {}, true, false },
	};
	for (const row& r : rows)
		EXPECT_EQ(insn_sets_trap_flag(r.bytes.data(), static_cast<unsigned int>(r.bytes.size()), r.long_mode), r.sets);
}

} // namespace
} // namespace tarvo
