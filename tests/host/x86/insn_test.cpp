// The instruction decoding of the trap handlers: bug-trap instructions and
// 64-bit register loads.
#include <gtest/gtest.h>

#include <vector>

#include <asm/extable.h>
#include <asm/traps.h>

using namespace tarvo;

struct bug_row {
	std::vector<u8> bytes;
	bug_insn type;
	unsigned int len;
};

TEST(Insn, BugDecode)
{
	const bug_row rows[] = {
		{ { 0x0f, 0x0b }, BUG_INSN_UD2, 2 },
		{ { 0x67, 0x0f, 0x0b }, BUG_INSN_UD2, 3 },
		{ { 0x0f, 0xb9, 0xc0 }, BUG_INSN_UD1_SANITIZER, 3 },             // mod 3, reg 0
		{ { 0x0f, 0xb9, 0xc8 }, BUG_INSN_UD1, 3 },                       // mod 3, reg 1
		{ { 0x0f, 0xb9, 0x44, 0x24, 0x10 }, BUG_INSN_UD1_SANITIZER, 5 }, // SIB + disp8
		{ { 0x0f, 0xb9, 0x80, 1, 2, 3, 4 }, BUG_INSN_UD1_SANITIZER, 7 }, // disp32
		{ { 0x0f, 0xb9, 0x0d, 1, 2, 3, 4 }, BUG_INSN_UD1, 7 },           // mod 0, r/m 5
		{ { 0x67, 0x0f, 0xb9, 0x40, 0x7f }, BUG_INSN_UD1_SANITIZER, 5 },
		{ { 0x90, 0x0f, 0x0b }, BUG_INSN_NONE, 0 },
		{ { 0x0f, 0x0c }, BUG_INSN_NONE, 0 },
		{ { 0x67, 0x67, 0x0f, 0x0b }, BUG_INSN_NONE, 0 },
	};
	for (const bug_row& row : rows) {
		u8 buf[15] = {};
		std::copy(row.bytes.begin(), row.bytes.end(), buf);
		unsigned int len = 0;
		EXPECT_EQ(bug_decode_bytes(buf, &len), row.type) << "row of " << row.bytes.size() << " bytes";
		if (row.type != BUG_INSN_NONE) {
			EXPECT_EQ(len, row.len);
		}
	}
}

struct load_row {
	std::vector<u8> bytes;
	bool ok;
	unsigned long address;
	unsigned int reg;
};

TEST(Insn, MovLoadOperand)
{
	pt_regs regs{};
	regs.ax = 0x1000;
	regs.cx = 3;
	regs.si = 0x2000;
	regs.sp = 0x3000;
	regs.r11 = 0x4000;
	regs.r13 = 0x5000;
	const load_row rows[] = {
		{ { 0x48, 0x8b, 0x06 }, true, 0x2000, 0 },                 // mov (%rsi),%rax
		{ { 0x4c, 0x8b, 0x44, 0x24, 0x08 }, true, 0x3008, 8 },     // mov 0x8(%rsp),%r8
		{ { 0x48, 0x8b, 0x04, 0xc8 }, true, 0x1018, 0 },           // mov (%rax,%rcx,8),%rax
		{ { 0x49, 0x8b, 0x43, 0xf8 }, true, 0x3ff8, 0 },           // mov -0x8(%r11),%rax
		{ { 0x49, 0x8b, 0x4d, 0x00 }, true, 0x5000, 1 },           // mov 0x0(%r13),%rcx
		{ { 0x48, 0x8b, 0x96, 0x00, 0x01, 0, 0 }, true, 0x2100, 2 }, // mov 0x100(%rsi),%rdx
		{ { 0x8b, 0x06, 0x90 }, false, 0, 0 },                     // 32-bit load
		{ { 0x48, 0x8b, 0xc1 }, false, 0, 0 },                     // register source
		{ { 0x48, 0x8b, 0x05, 0, 0, 0, 0 }, false, 0, 0 },         // RIP-relative
		{ { 0x48, 0x89, 0x06 }, false, 0, 0 },                     // a store
	};
	for (const load_row& row : rows) {
		mov_load_operand op{};
		bool ok = decode_mov_load(row.bytes.data(), static_cast<unsigned int>(row.bytes.size()), &regs, &op);
		EXPECT_EQ(ok, row.ok);
		if (ok) {
			EXPECT_EQ(op.address, row.address);
			EXPECT_EQ(op.reg, row.reg);
		}
	}
	// A wrong length is refused.
	const u8 short_form[] = { 0x48, 0x8b, 0x46, 0x08 };
	mov_load_operand op{};
	EXPECT_FALSE(decode_mov_load(short_form, 3, &regs, &op));
	EXPECT_TRUE(decode_mov_load(short_form, 4, &regs, &op));
}
