// The instructions user-mode instruction prevention refuses: decoded from
// their bytes in 64-bit and 32-bit processes, with their fixed results.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/umip.h>

using namespace tarvo;

namespace {

struct decode_row {
	const char* what;
	std::vector<u8> bytes;
	bool long_mode;
	bool ok;
	umip_insn_id id;
	u8 length;
	bool to_register;
	int reg_or_base; // destination register, or the memory operand's base
	long disp;
	bool rip_relative;
};

const decode_row decode_rows[] = {
	{"sgdt (%rax)", {0x0f, 0x01, 0x00}, true, true, UMIP_SGDT, 3, false, 0, 0, false},
	{"sidt 0x10(%rbx)", {0x0f, 0x01, 0x4b, 0x10}, true, true, UMIP_SIDT, 4, false, 3, 0x10, false},
	{"sgdt 0x1000(%rip)", {0x0f, 0x01, 0x05, 0x00, 0x10, 0x00, 0x00}, true, true, UMIP_SGDT, 7, false, -1, 0x1000,
	 true},
	{"sidt -8(%r12)", {0x41, 0x0f, 0x01, 0x4c, 0x24, 0xf8}, true, true, UMIP_SIDT, 6, false, 12, -8, false},
	{"smsw %eax", {0x0f, 0x01, 0xe0}, true, true, UMIP_SMSW, 3, true, 0, 0, false},
	{"smsw %r9", {0x49, 0x0f, 0x01, 0xe1}, true, true, UMIP_SMSW, 4, true, 9, 0, false},
	{"str %ecx", {0x0f, 0x00, 0xc9}, true, true, UMIP_STR, 3, true, 1, 0, false},
	{"sldt %edx", {0x0f, 0x00, 0xc2}, true, true, UMIP_SLDT, 3, true, 2, 0, false},
	{"sgdt 0x20(%esi) in a 32-bit process", {0x0f, 0x01, 0x46, 0x20}, false, true, UMIP_SGDT, 4, false, 6, 0x20,
	 false},
	{"sgdt 0x1000 absolute in a 32-bit process", {0x0f, 0x01, 0x05, 0x00, 0x10, 0x00, 0x00}, false, true,
	 UMIP_SGDT, 7, false, -1, 0x1000, false},
	{"a register operand of 0f 01 /0 is another instruction", {0x0f, 0x01, 0xc1}, true, false, UMIP_SGDT, 0, false,
	 0, 0, false},
	{"lgdt is not one of them", {0x0f, 0x01, 0x10}, true, false, UMIP_SGDT, 0, false, 0, 0, false},
	{"truncated displacement", {0x0f, 0x01, 0x80, 0x00}, true, false, UMIP_SGDT, 0, false, 0, 0, false},
	{"16-bit addressing", {0x67, 0x0f, 0x01, 0x06, 0x00, 0x10}, false, false, UMIP_SGDT, 0, false, 0, 0, false},
};

TEST(Umip, Decode)
{
	for (const decode_row& r : decode_rows) {
		umip_insn in;
		ASSERT_EQ(umip_decode(r.bytes.data(), static_cast<unsigned int>(r.bytes.size()), r.long_mode, &in), r.ok)
			<< r.what;
		if (!r.ok)
			continue;
		EXPECT_EQ(in.id, r.id) << r.what;
		EXPECT_EQ(in.length, r.length) << r.what;
		EXPECT_EQ(in.to_register, r.to_register) << r.what;
		EXPECT_EQ(r.to_register ? in.reg : in.base, r.reg_or_base) << r.what;
		if (!r.to_register) {
			EXPECT_EQ(in.disp, r.disp) << r.what;
			EXPECT_EQ(in.rip_relative, r.rip_relative) << r.what;
		}
	}
}

TEST(Umip, FixedResults)
{
	struct row {
		const char* what;
		std::vector<u8> bytes;
		bool long_mode;
		std::vector<u8> result;
	};
	const row rows[] = {
		{"sgdt, 64-bit", {0x0f, 0x01, 0x00}, true, {0, 0, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}},
		{"sidt, 64-bit", {0x0f, 0x01, 0x08}, true, {0, 0, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
		{"sgdt, 32-bit", {0x0f, 0x01, 0x00}, false, {0, 0, 0x00, 0x00, 0xfe, 0xff}},
		{"smsw to a 32-bit register", {0x0f, 0x01, 0xe0}, false, {0x33, 0x00, 0x05, 0x80}},
		{"smsw to memory", {0x0f, 0x01, 0x20}, false, {0x33, 0x00}},
		{"smsw to a 16-bit register", {0x66, 0x0f, 0x01, 0xe0}, true, {0x33, 0x00}},
		{"str to a register", {0x0f, 0x00, 0xc8}, true, {0x40, 0, 0, 0}},
		{"str to memory", {0x0f, 0x00, 0x08}, true, {0x40, 0}},
		{"sldt to a 64-bit register", {0x48, 0x0f, 0x00, 0xc0}, true, {0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const row& r : rows) {
		umip_insn in;
		ASSERT_TRUE(umip_decode(r.bytes.data(), static_cast<unsigned int>(r.bytes.size()), r.long_mode, &in))
			<< r.what;
		u8 result[10];
		const unsigned int size = umip_result(&in, r.long_mode, result);
		EXPECT_EQ(std::vector<u8>(result, result + size), r.result) << r.what;
	}
}

} // namespace
