// Breakpoint requests: the checks, the control register's slot fields and
// the debugger's codes.
#include <gtest/gtest.h>

#include <asm/hw_breakpoint.h>

namespace tarvo {
namespace {

constexpr hw_bp_limits NO_MASK{ false };
constexpr hw_bp_limits MASK{ true };

TEST(HwBreakpoint, ParseTable)
{
	struct row {
		u64 addr, len;
		u32 type;
		const hw_bp_limits* limits;
		int result;
		u8 len_code, type_code;
		u64 mask;
	} rows[] = {
		{ 0x1000, 1, HW_BP_W, &NO_MASK, 0, X86_BP_LEN_1, X86_BP_WRITE, 0 },
		{ 0x1002, 2, HW_BP_RW, &NO_MASK, 0, X86_BP_LEN_2, X86_BP_RW, 0 },
		{ 0x1004, 4, HW_BP_W, &NO_MASK, 0, X86_BP_LEN_4, X86_BP_WRITE, 0 },
		{ 0x1002, 4, HW_BP_W, &NO_MASK, -EINVAL, 0, 0, 0 },  // a 4-byte watch at ...2
		{ 0x1008, 8, HW_BP_RW, &NO_MASK, 0, X86_BP_LEN_8, X86_BP_RW, 0 },
		{ 0x1004, 8, HW_BP_RW, &NO_MASK, -EINVAL, 0, 0, 0 },
		{ 0x1010, 16, HW_BP_W, &NO_MASK, -EOPNOTSUPP, 0, 0, 0 }, // needs the mask extension
		{ 0x1010, 16, HW_BP_W, &MASK, 0, X86_BP_LEN_1, X86_BP_WRITE, 15 },
		{ 0x1018, 16, HW_BP_W, &MASK, -EINVAL, 0, 0, 0 },
		{ 0x1000, 12, HW_BP_W, &MASK, -EINVAL, 0, 0, 0 },	// not a power of two
		{ 0x401000, 8, HW_BP_X, &NO_MASK, 0, X86_BP_LEN_1, X86_BP_EXECUTE, 0 },
		{ 0x401000, 4, HW_BP_X, &NO_MASK, -EINVAL, 0, 0, 0 },
		{ 0xffffffff81000000, 8, HW_BP_X, &NO_MASK, -EINVAL, 0, 0, 0 }, // kernel code
		{ 0xfffffe0000001000, 1, HW_BP_W, &NO_MASK, -EINVAL, 0, 0, 0 }, // the CPU entry area
		{ 0xfffffdffffffffff, 2, HW_BP_W, &NO_MASK, -EINVAL, 0, 0, 0 }, // its first byte
		{ 0xffffffffffffffff, 2, HW_BP_W, &NO_MASK, -EINVAL, 0, 0, 0 }, // wraps
		{ 0x1000, 1, HW_BP_R, &NO_MASK, -EINVAL, 0, 0, 0 },	// read-only watches do not exist
	};
	for (const row& r : rows) {
		hw_bp_attr attr{ r.addr, r.len, r.type, false };
		x86_bp_info info{};
		ASSERT_EQ(hw_breakpoint_parse(&attr, &info, r.limits), r.result) << std::hex << r.addr << " " << r.len;
		if (r.result)
			continue;
		EXPECT_EQ(info.address, r.addr);
		EXPECT_EQ(info.len, r.len_code);
		EXPECT_EQ(info.type, r.type_code);
		EXPECT_EQ(info.mask, r.mask);
	}
}

TEST(HwBreakpoint, KernelSpace)
{
	x86_bp_info user{ 0x7fffffffeff8, 0, X86_BP_LEN_8, X86_BP_WRITE };
	x86_bp_info straddle{ 0x7fffffffeffc, 0, X86_BP_LEN_8, X86_BP_WRITE };
	x86_bp_info kernel{ 0xffff888000000000, 0, X86_BP_LEN_1, X86_BP_WRITE };
	EXPECT_FALSE(hw_breakpoint_in_kernel_space(&user));
	EXPECT_TRUE(hw_breakpoint_in_kernel_space(&straddle));
	EXPECT_TRUE(hw_breakpoint_in_kernel_space(&kernel));
}

TEST(HwBreakpoint, ControlRegisterRoundTrip)
{
	const u8 lens[] = { X86_BP_LEN_1, X86_BP_LEN_2, X86_BP_LEN_4, X86_BP_LEN_8 };
	const u8 types[] = { X86_BP_EXECUTE, X86_BP_WRITE, X86_BP_RW };
	for (unsigned int slot = 0; slot < HBP_SLOTS; slot++)
		for (u8 len : lens)
			for (u8 type : types) {
				u64 dr7 = hw_breakpoint_encode_dr7(slot, len, type);
				EXPECT_TRUE(dr7 & DR7_EXACT);
				u8 l = 0, t = 0;
				EXPECT_EQ(hw_breakpoint_decode_dr7(dr7, slot, &l, &t), 2u) << "global enable";
				EXPECT_EQ(l, len);
				EXPECT_EQ(t, type);
				for (unsigned int other = 0; other < HBP_SLOTS; other++) {
					if (other != slot) {
						EXPECT_EQ(hw_breakpoint_decode_dr7(dr7, other, &l, &t), 0u);
					}
				}
			}
	// What a debugger writes: slot 0 local, 8-byte write; slot 1 local, I/O.
	u8 l, t;
	EXPECT_EQ(hw_breakpoint_decode_dr7(0x2d0005, 0, &l, &t), 1u);
	EXPECT_EQ(l, X86_BP_LEN_4);
	EXPECT_EQ(t, X86_BP_WRITE);
	EXPECT_EQ(hw_breakpoint_decode_dr7(0x2d0005, 1, &l, &t), 1u);
	EXPECT_EQ(t, 0x82) << "the I/O type, which no breakpoint can be";
}

TEST(HwBreakpoint, DebuggerCodes)
{
	struct row {
		u8 len, type;
		int result;
		u64 gen_len;
		u32 gen_type;
	} rows[] = {
		{ X86_BP_LEN_1, X86_BP_WRITE, 0, 1, HW_BP_W },	 { X86_BP_LEN_2, X86_BP_RW, 0, 2, HW_BP_RW },
		{ X86_BP_LEN_4, X86_BP_WRITE, 0, 4, HW_BP_W },	 { X86_BP_LEN_8, X86_BP_RW, 0, 8, HW_BP_RW },
		{ X86_BP_LEN_1, X86_BP_EXECUTE, 0, 8, HW_BP_X }, { X86_BP_LEN_4, X86_BP_EXECUTE, -EINVAL, 0, 0 },
		{ X86_BP_LEN_1, 0x82, -EINVAL, 0, 0 },		 { 0x41, X86_BP_WRITE, -EINVAL, 0, 0 },
	};
	for (const row& r : rows) {
		u64 len = 0;
		u32 type = 0;
		ASSERT_EQ(hw_breakpoint_generic_fields(r.len, r.type, &len, &type), r.result);
		if (r.result)
			continue;
		EXPECT_EQ(len, r.gen_len);
		EXPECT_EQ(type, r.gen_type);
	}
}

} // namespace
} // namespace tarvo
