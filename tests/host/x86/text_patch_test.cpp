// Live text changes over plain memory: what a site records, how the
// breakpoint side finds it and runs its instruction, and the bytes a
// static-call site gets for a new target.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/ptrace.h>
#include <asm/static_call.h>
#include <asm/text_patch.h>
#include <tarvo/errno.h>

using namespace tarvo;
using bytes = std::vector<u8>;

namespace {

constexpr unsigned long BASE = 0x1000000;

u8* fake(unsigned long a) { return reinterpret_cast<u8*>(a); }

} // namespace

TEST(TextPatch, SiteRecordsWhatTheHandlerRuns)
{
	struct {
		bytes insn;
		int err;
		u8 opcode;
		s32 disp;
	} cases[] = {
		{ { 0xe8, 0x10, 0, 0, 0 }, 0, CALL_OPCODE, 0x10 },
		{ { 0xe9, 0xf0, 0xff, 0xff, 0xff }, 0, JMP32_OPCODE, -0x10 },
		{ { 0xeb, 0x05 }, 0, JMP8_OPCODE, 5 },
		{ { 0x0f, 0x85, 0x20, 0, 0, 0 }, 0, 0x75, 0x20 },	// Jcc32 kept short
		{ { 0x74, 0xfe }, 0, 0x74, -2 },
		{ { 0xc3, 0xcc, 0xcc, 0xcc, 0xcc }, 0, RET_OPCODE, 0 },
		{ { 0xcc }, 0, INT3_OPCODE, 0 },
		// The two NOPs run as jumps to the next instruction.
		{ { 0x66, 0x90 }, 0, JMP8_OPCODE, 0 },
		{ { 0x0f, 0x1f, 0x44, 0x00, 0x00 }, 0, JMP32_OPCODE, 0 },
		// A return followed by anything but INT3, or a jump with trailing
		// bytes that are not INT3: refused.
		{ { 0xc3, 0xcc, 0x90, 0x90, 0x90 }, -EINVAL, 0, 0 },
		{ { 0xeb, 0x00, 0x90 }, -EINVAL, 0, 0 },
		// Other instructions, and other NOPs, cannot be stood in for.
		{ { 0x48, 0x89, 0xc7 }, -EINVAL, 0, 0 },
		{ { 0x0f, 0x1f, 0x40, 0x00 }, -EINVAL, 0, 0 },
		{ { 0x90 }, -EINVAL, 0, 0 },
	};
	for (auto& c : cases) {
		text_patch_site site;
		int err = text_patch_site_init(&site, BASE, fake(BASE + 0x40), c.insn.data(), c.insn.size(), nullptr);
		ASSERT_EQ(err, c.err) << int(c.insn[0]) << " len " << c.insn.size();
		if (err)
			continue;
		EXPECT_EQ(site.opcode, c.opcode) << int(c.insn[0]);
		EXPECT_EQ(site.disp, c.disp) << int(c.insn[0]);
		EXPECT_EQ(site.len, c.insn.size());
		EXPECT_EQ(site.rel_addr, 0x40);
	}
	// A 6-byte site keeps the bytes after its leading 0x0f.
	text_patch_site site;
	const u8 jcc[] = { 0x0f, 0x84, 1, 2, 3, 4 };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(BASE), jcc, 6, nullptr), 0);
	EXPECT_EQ(bytes(site.bytes, site.bytes + 5), bytes(jcc + 1, jcc + 6));
	// What is emulated may differ from what is written.
	const u8 ret0[] = { 0x2e, 0x2e, 0x2e, 0x31, 0xc0 }, call[] = { 0xe8, 8, 0, 0, 0 };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(BASE), ret0, 5, call), 0);
	EXPECT_EQ(site.opcode, CALL_OPCODE);
	EXPECT_EQ(bytes(site.bytes, site.bytes + 5), bytes(ret0, ret0 + 5));
}

TEST(TextPatch, ConditionCodes)
{
	constexpr unsigned long CF = 1, PF = 4, ZF = 0x40, SF = 0x80, OF = 0x800;
	struct {
		unsigned int cc;
		unsigned long flags;
		bool holds;
	} cases[] = {
		{ 0x0, OF, true },	{ 0x1, OF, false },	{ 0x2, CF, true },	{ 0x3, 0, true },
		{ 0x4, ZF, true },	{ 0x5, ZF, false },	{ 0x6, ZF, true },	{ 0x6, CF, true },
		{ 0x7, 0, true },	{ 0x8, SF, true },	{ 0x9, SF, false },	{ 0xa, PF, true },
		{ 0xb, PF, false },	{ 0xc, SF, true },	{ 0xc, SF | OF, false }, { 0xd, OF | SF, true },
		{ 0xe, ZF, true },	{ 0xe, OF, true },	{ 0xf, 0, true },	{ 0xf, SF | OF, true },
		{ 0xf, ZF, false },
	};
	for (auto& c : cases)
		EXPECT_EQ(jcc_condition_holds(c.cc, c.flags), c.holds) << c.cc << " " << c.flags;
}

TEST(TextPatch, EmulatesOnTheTrappedFrame)
{
	unsigned long stack[4] = { 0, 0, 0, 0x5555 };
	auto top = reinterpret_cast<unsigned long>(&stack[3]);
	const unsigned long ip = BASE + 0x100;
	text_patch_site site;

	const u8 call[] = { 0xe8, 0x10, 0, 0, 0 };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(ip), call, 5, nullptr), 0);
	pt_regs regs = {};
	regs.ip = ip + 1;
	regs.sp = top;
	ASSERT_TRUE(text_patch_emulate(&site, ip, &regs));
	EXPECT_EQ(regs.ip, ip + 5 + 0x10);
	EXPECT_EQ(regs.sp, top - 8);
	EXPECT_EQ(stack[2], ip + 5);	// the return address

	const u8 ret[] = { 0xc3, 0xcc, 0xcc, 0xcc, 0xcc };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(ip), ret, 5, nullptr), 0);
	regs.sp = top;
	ASSERT_TRUE(text_patch_emulate(&site, ip, &regs));
	EXPECT_EQ(regs.ip, 0x5555UL);
	EXPECT_EQ(regs.sp, top + 8);

	const u8 jne[] = { 0x0f, 0x85, 0x20, 0, 0, 0 };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(ip), jne, 6, nullptr), 0);
	regs.flags = 0x40;	// ZF: not taken
	ASSERT_TRUE(text_patch_emulate(&site, ip, &regs));
	EXPECT_EQ(regs.ip, ip + 6);
	regs.flags = 0;
	ASSERT_TRUE(text_patch_emulate(&site, ip, &regs));
	EXPECT_EQ(regs.ip, ip + 6 + 0x20);

	// An INT3 being written is not emulated: the trap is someone else's.
	const u8 int3[] = { 0xcc };
	ASSERT_EQ(text_patch_site_init(&site, BASE, fake(ip), int3, 1, nullptr), 0);
	EXPECT_FALSE(text_patch_emulate(&site, ip, &regs));
}

TEST(TextPatch, FindsSitesByAddress)
{
	std::vector<text_patch_site> sites(7);
	const u8 nop5[] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };
	for (size_t i = 0; i < sites.size(); i++)
		ASSERT_EQ(text_patch_site_init(&sites[i], BASE, fake(BASE + 0x10 * i + 8), nop5, 5, nullptr), 0);
	for (size_t i = 0; i < sites.size(); i++)
		EXPECT_EQ(text_patch_find(sites.data(), sites.size(), BASE, BASE + 0x10 * i + 8), &sites[i]);
	EXPECT_EQ(text_patch_find(sites.data(), sites.size(), BASE, BASE + 0x10 + 9), nullptr);
	EXPECT_EQ(text_patch_find(sites.data(), sites.size(), BASE, BASE), nullptr);
	EXPECT_EQ(text_patch_find(sites.data(), 1, BASE, BASE + 8), &sites[0]);
}

namespace {

bytes build(const bytes& site_bytes, static_call_kind kind, unsigned long func, bytes* emulate = nullptr)
{
	static_call_insn out;
	// The site's own address only matters for displacements: BASE.
	std::vector<u8> site(site_bytes);
	site.resize(8);
	EXPECT_EQ(static_call_build(site.data(), kind, fake(func), fake(BASE + 0x800), fake(BASE + 0x900), &out), 0);
	if (emulate)
		*emulate = bytes(out.emulate, out.emulate + out.emulate_len);
	// Displacements were taken from the buffer's address: rebase them.
	bytes got(out.bytes, out.bytes + out.len);
	if (got[0] == CALL_OPCODE || got[0] == JMP32_OPCODE || got.size() == 6) {
		size_t at = got.size() - 4;
		s32 rel;
		memcpy(&rel, &got[at], 4);
		rel = static_cast<s32>(rel + reinterpret_cast<intptr_t>(site.data()) - static_cast<intptr_t>(BASE));
		memcpy(&got[at], &rel, 4);
	}
	return got;
}

} // namespace

TEST(StaticCall, SiteBytes)
{
	const bytes call = { 0xe8, 0, 0, 0, 0 }, jmp = { 0xe9, 0, 0, 0, 0 };
	EXPECT_EQ(build(call, SC_CALL, BASE + 0x105), (bytes{ 0xe8, 0x00, 0x01, 0, 0 }));
	EXPECT_EQ(build(jmp, SC_JMP, BASE - 0x10 + 5), (bytes{ 0xe9, 0xf0, 0xff, 0xff, 0xff }));
	EXPECT_EQ(build(call, SC_NOP, 0), (bytes{ 0x0f, 0x1f, 0x44, 0x00, 0x00 }));
	EXPECT_EQ(build(jmp, SC_RET, 0), (bytes{ 0xc3, 0xcc, 0xcc, 0xcc, 0xcc }));
	// A call of the routine that returns 0 is done in place; the handler
	// runs the call meanwhile.
	bytes emulate;
	EXPECT_EQ(build(call, SC_CALL, BASE + 0x900, &emulate), (bytes{ 0x2e, 0x2e, 0x2e, 0x31, 0xc0 }));
	EXPECT_EQ(emulate.size(), 5u);
	EXPECT_EQ(emulate[0], CALL_OPCODE);
	// A conditional tail keeps its condition; with no target it goes to the
	// routine that only returns.
	const bytes jcc = { 0x0f, 0x84, 0, 0, 0, 0 };
	EXPECT_EQ(build(jcc, SC_JMP, BASE + 0x206), (bytes{ 0x0f, 0x84, 0x00, 0x02, 0, 0 }));
	EXPECT_EQ(build(jcc, SC_RET, 0), (bytes{ 0x0f, 0x84, 0xfa, 0x07, 0, 0 }));
}

TEST(StaticCall, SameTargetSameBytes)
{
	// A retarget to the current target builds the bytes already there, so
	// the writer finds nothing to write.
	u8 tramp[8] = { 0xe9, 0, 0, 0, 0, 0x0f, 0xb9, 0xcc };
	static_call_insn out;
	void* target = tramp + 0x40 + 5;
	s32 rel = 0x40;
	memcpy(tramp + 1, &rel, 4);
	ASSERT_EQ(static_call_build(tramp, SC_JMP, target, nullptr, nullptr, &out), 0);
	EXPECT_EQ(out.len, 5);
	EXPECT_EQ(memcmp(tramp, out.bytes, 5), 0);
}

TEST(StaticCall, ChecksWhatASiteHolds)
{
	struct {
		bytes insn;
		bool tail, tramp;
		int err;
	} cases[] = {
		{ { 0xe9, 0, 0, 0, 0, 0x0f, 0xb9, 0xcc }, true, true, 0 },
		{ { 0xc3, 0xcc, 0x90, 0x90, 0x90, 0x0f, 0xb9, 0xcc }, true, true, 0 },
		{ { 0xe9, 0, 0, 0, 0, 0x0f, 0xb9, 0xcd }, true, true, -EINVAL },	// signature
		{ { 0x0f, 0x85, 0, 0, 0, 0, 0, 0 }, true, false, 0 },
		{ { 0xe8, 0, 0, 0, 0, 0, 0, 0 }, true, false, -EINVAL },
		{ { 0xe8, 0, 0, 0, 0, 0, 0, 0 }, false, false, 0 },
		{ { 0x0f, 0x1f, 0x44, 0x00, 0x00, 0, 0, 0 }, false, false, 0 },
		{ { 0x2e, 0x2e, 0x2e, 0x31, 0xc0, 0, 0, 0 }, false, false, 0 },
		{ { 0xe9, 0, 0, 0, 0, 0, 0, 0 }, false, false, -EINVAL },
		{ { 0x90, 0x90, 0x90, 0x90, 0x90, 0, 0, 0 }, false, false, -EINVAL },
	};
	for (auto& c : cases)
		EXPECT_EQ(static_call_check(c.insn.data(), c.tail, c.tramp), c.err) << int(c.insn[0]);
}
