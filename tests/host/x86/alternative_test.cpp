// Start-up code patching over plain buffers: instruction lengths, NOP
// filling and merging, relocation of copied code, and table application.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/alternative.h>
#include <tarvo/errno.h>

using namespace tarvo;
using bytes = std::vector<u8>;

static bytes cc_run(size_t n) { return bytes(n, 0xcc); }

static bytes cat(bytes a, const bytes& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST(Alternative, DecodesLengths)
{
	struct {
		bytes insn;
		u8 length;
	} cases[] = {
		{ { 0x90 }, 1 },
		{ { 0x0f, 0x01, 0xcb }, 3 },			// stac
		{ { 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 }, 8 },	// nopl 0(%rax,%rax,1)
		{ { 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 }, 10 },
		{ { 0x48, 0x8b, 0x05, 1, 2, 3, 4 }, 7 },	// mov rip+disp, %rax
		{ { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 }, 10 },	// movabs
		{ { 0x66, 0xb8, 1, 2 }, 4 },
		{ { 0xe8, 0, 0, 0, 0 }, 5 },
		{ { 0x0f, 0x84, 0, 0, 0, 0 }, 6 },
		{ { 0xf7, 0x00, 1, 2, 3, 4 }, 6 },		// test $imm32, (%rax)
		{ { 0xf7, 0x10 }, 2 },				// not (%rax)
		{ { 0x41, 0xff, 0xd3 }, 3 },			// call *%r11
		{ { 0x0f, 0xae, 0xe8 }, 3 },			// lfence
		{ { 0x81, 0x44, 0x24, 8, 1, 0, 0, 0 }, 8 },	// addl $1, 8(%rsp)
		{ { 0x0f, 0x3a, 0x0f, 0xc1, 8 }, 5 },		// palignr
		{ { 0xc8, 1, 0, 0 }, 4 },			// enter
	};
	for (auto& c : cases) {
		alt_insn insn;
		ASSERT_TRUE(alt_insn_decode(c.insn.data(), c.insn.size(), &insn)) << int(c.insn[0]);
		EXPECT_EQ(insn.length, c.length) << int(c.insn[0]);
	}
	const bytes bad[] = { { 0x06 }, { 0xc5, 0xf8, 0x77 }, { 0xe8, 0, 0 }, { 0x66 } };
	for (auto& b : bad) {
		alt_insn insn;
		EXPECT_FALSE(alt_insn_decode(b.data(), b.size(), &insn)) << int(b[0]);
	}
}

TEST(Alternative, NopFill)
{
	struct {
		size_t len;
		bytes want;
	} cases[] = {
		{ 1, { 0x90 } },
		{ 2, { 0x66, 0x90 } },
		{ 5, { 0x0f, 0x1f, 0x44, 0x00, 0x00 } },
		{ 11, { 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0 } },
		{ 12, cat({ 0xeb, 0x0a }, cc_run(10)) },
		{ 127, cat({ 0xeb, 0x7d }, cc_run(125)) },
		{ 128, cat({ 0xe9, 0x7b, 0, 0, 0 }, cc_run(123)) },
	};
	for (auto& c : cases) {
		bytes buf(c.len, 0x11);
		nop_fill(buf.data(), c.len);
		EXPECT_EQ(buf, c.want) << c.len;
	}
}

TEST(Alternative, NopOptimize)
{
	struct {
		bytes in, want;
	} cases[] = {
		{ { 0x90, 0x90, 0x90, 0x90 }, { 0x0f, 0x1f, 0x40, 0x00 } },
		// A NOP that ends the buffer is left as it is.
		{ { 0x0f, 0x01, 0xcb, 0x90 }, { 0x0f, 0x01, 0xcb, 0x90 } },
		{ { 0x90, 0x90, 0x0f, 0x01, 0xcb }, { 0x66, 0x90, 0x0f, 0x01, 0xcb } },
		{ { 0x90, 0x66, 0x90, 0x0f, 0x01, 0xca, 0x90, 0x90 },
		  { 0x0f, 0x1f, 0x00, 0x0f, 0x01, 0xca, 0x66, 0x90 } },
		// A pause is not a NOP.
		{ { 0xf3, 0x90, 0x90 }, { 0xf3, 0x90, 0x90 } },
		{ bytes(12, 0x90), cat({ 0xeb, 0x0a }, cc_run(10)) },
		// Undecodable bytes stop the walk.
		{ { 0x06, 0x90, 0x90 }, { 0x06, 0x90, 0x90 } },
	};
	for (auto& c : cases) {
		bytes buf = c.in;
		nop_optimize(buf.data(), buf.size());
		EXPECT_EQ(buf, c.want);
	}
}

// Replacement and site addresses are never dereferenced by the relocation:
// fixed numbers serve.
static const u8* at(uintptr_t a) { return reinterpret_cast<const u8*>(a); }

TEST(Alternative, Relocate)
{
	const uintptr_t repl = 0x100000;
	struct {
		bytes in;
		uintptr_t site;
		int err;
		bytes want;
	} cases[] = {
		// JMP32 out of the replacement, -100 from the site: a short jump.
		{ { 0xe9, 0x38, 0xff, 0xff, 0xff }, repl - 100, 0, { 0xeb, 0x9f, 0xcc, 0xcc, 0xcc } },
		// CALL out of the replacement keeps its target.
		{ { 0xe8, 0x00, 0x10, 0x00, 0x00 }, repl + 0x2000, 0, { 0xe8, 0x00, 0xf0, 0xff, 0xff } },
		// A jump inside the replacement is left alone.
		{ { 0xeb, 0x01, 0x90, 0x90 }, repl + 0x2000, 0, { 0xeb, 0x01, 0x90, 0x90 } },
		// RIP-relative operand.
		{ { 0x48, 0x8b, 0x05, 0x00, 0x01, 0x00, 0x00 }, repl - 0x10, 0,
		  { 0x48, 0x8b, 0x05, 0x10, 0x01, 0x00, 0x00 } },
		// Jcc32 with a prefix-free long form.
		{ { 0x0f, 0x84, 0x00, 0x00, 0x01, 0x00 }, repl + 0x100, 0, { 0x0f, 0x84, 0x00, 0xff, 0x00, 0x00 } },
		// A short jump out that no longer fits.
		{ { 0x74, 0x7f }, repl + 0x1000, -EINVAL, {} },
	};
	for (auto& c : cases) {
		bytes buf = c.in;
		EXPECT_EQ(alt_relocate(buf.data(), buf.size(), at(c.site), at(repl), buf.size()), c.err);
		if (!c.err) {
			EXPECT_EQ(buf, c.want);
		}
	}
}

// A table, its sites and replacements in one arena so the 32-bit offsets reach.
struct arena {
	u8 sites[64];
	u8 repl[64];
	void* ptrs[2];
	u8 fake_funcs[32];
	alt_record recs[4];
};

static arena a;
static u32 present;
static int writes;

static bool has(unsigned int f) { return present & (1u << f); }
static void write(u8* addr, const u8* b, size_t len)
{
	writes++;
	memcpy(addr, b, len);
}

static alt_record rec(u8* site, u8 site_len, u8* repl, u8 repl_len, u16 feature, u16 flags, alt_record* r)
{
	alt_record v;
	v.instr_offset = static_cast<s32>(site - reinterpret_cast<u8*>(&r->instr_offset));
	v.repl_offset = static_cast<s32>(repl - reinterpret_cast<u8*>(&r->repl_offset));
	v.feature = feature;
	v.flags = flags;
	v.site_len = site_len;
	v.repl_len = repl_len;
	return v;
}

static const alt_patch_ops ops = { has, write, &a.fake_funcs[0], &a.fake_funcs[16] };

TEST(Alternative, ApplyDecides)
{
	const bytes nop3 = { 0x0f, 0x1f, 0x00 }, stac = { 0x0f, 0x01, 0xcb };
	struct {
		u32 present;
		u16 flags;
		bytes want;
	} cases[] = {
		{ 1u << 5, 0, stac },
		{ 0, 0, nop3 },
		{ 0, ALT_FLAG_NOT, stac },
		{ 1u << 5, ALT_FLAG_NOT, nop3 },
	};
	for (auto& c : cases) {
		memset(&a, 0, sizeof(a));
		memset(a.sites, 0x90, 3);
		memcpy(a.repl, stac.data(), 3);
		a.recs[0] = rec(a.sites, 3, a.repl, 3, 5, c.flags, &a.recs[0]);
		present = c.present;
		ASSERT_EQ(alt_apply_table(a.recs, a.recs + 1, &ops), 0);
		EXPECT_EQ(bytes(a.sites, a.sites + 3), c.want);
	}
}

TEST(Alternative, NestedSitesPatchTheLongerLength)
{
	memset(&a, 0, sizeof(a));
	memset(a.sites, 0x90, 8);
	a.sites[8] = 0xc3;
	memset(a.repl, 0x90, 8);
	a.recs[0] = rec(a.sites, 5, a.repl, 5, 1, 0, &a.recs[0]);
	a.recs[1] = rec(a.sites, 8, a.repl, 8, 2, 0, &a.recs[1]);
	present = 0;
	writes = 0;
	ASSERT_EQ(alt_apply_table(a.recs, a.recs + 2, &ops), 0);
	EXPECT_EQ(a.recs[0].site_len, 8);
	EXPECT_EQ(a.recs[1].site_len, 8);
	EXPECT_EQ(bytes(a.sites, a.sites + 9), (bytes{ 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0, 0xc3 }));
	EXPECT_EQ(writes, 2);
}

TEST(Alternative, DirectCall)
{
	for (int which = 0; which < 3; which++) {
		memset(&a, 0, sizeof(a));
		// call *ptrs[0](%rip)
		a.sites[0] = 0xff;
		a.sites[1] = 0x15;
		s32 disp = static_cast<s32>(reinterpret_cast<u8*>(&a.ptrs[0]) - (a.sites + 6));
		memcpy(a.sites + 2, &disp, 4);
		void* target = which == 0 ? nullptr : which == 1 ? ops.nop_func : &a.fake_funcs[8];
		a.ptrs[0] = target;
		// call bug_func, as the replacement was assembled
		a.repl[0] = 0xe8;
		s32 rel = static_cast<s32>(static_cast<u8*>(ops.bug_func) - (a.repl + 5));
		memcpy(a.repl + 1, &rel, 4);
		a.recs[0] = rec(a.sites, 6, a.repl, 5, 3, ALT_FLAG_DIRECT_CALL, &a.recs[0]);
		present = 1u << 3;
		ASSERT_EQ(alt_apply_table(a.recs, a.recs + 1, &ops), 0);
		if (which == 1) {
			EXPECT_EQ(bytes(a.sites, a.sites + 6), (bytes{ 0x66, 0x0f, 0x1f, 0x44, 0, 0 }));
			continue;
		}
		u8* want_target = static_cast<u8*>(which == 0 ? ops.bug_func : target);
		s32 got;
		memcpy(&got, a.sites + 1, 4);
		EXPECT_EQ(a.sites[0], 0xe8);
		EXPECT_EQ(a.sites + 5 + got, want_target);
		EXPECT_EQ(a.sites[5], 0x90);
	}
}

TEST(Alternative, RejectsMalformedRecords)
{
	struct {
		u8 site_len, repl_len;
		u16 feature, flags;
		u8 repl0;
	} cases[] = {
		{ 255, 3, 1, 0, 0x90 },
		{ 3, 3, 768, 0, 0x90 },
		{ 3, 5, 1, 0, 0x90 },
		{ 6, 5, 1, ALT_FLAG_DIRECT_CALL, 0x90 },	// not a call
		{ 5, 5, 1, ALT_FLAG_DIRECT_CALL, 0xe8 },	// site not call *disp(%rip)
	};
	for (auto& c : cases) {
		memset(&a, 0, sizeof(a));
		memset(a.sites, 0x90, sizeof(a.sites));
		a.repl[0] = c.repl0;
		a.recs[0] = rec(a.sites, c.site_len, a.repl, c.repl_len, c.feature, c.flags, &a.recs[0]);
		present = ~0u;
		EXPECT_EQ(alt_apply_table(a.recs, a.recs + 1, &ops), -EINVAL);
	}
}

// Thunk sites: calls and jumps through the per-register thunks become the
// plain indirect instruction, with a fence first in that variant.
TEST(Alternative, ThunkSites)
{
	u8 code[64] = {};
	const auto base = reinterpret_cast<unsigned long>(code) + 0x1000;	// never read
	auto branch_to = [&](bytes op, unsigned int reg) {
		unsigned long end = reinterpret_cast<unsigned long>(code) + op.size() + 4;
		s32 disp = static_cast<s32>(base + ALT_THUNK_SLOT * reg - end);
		bytes b = op;
		b.resize(op.size() + 4);
		memcpy(&b[op.size()], &disp, 4);
		return b;
	};
	struct {
		bytes op;
		unsigned int reg;
		bool fence;
		int len;
		bytes want;
	} cases[] = {
		{ { 0xe8 }, 11, false, 5, { 0x41, 0xff, 0xd3, 0x66, 0x90 } },
		{ { 0xe8 }, 0, false, 5, { 0xff, 0xd0, 0x0f, 0x1f, 0x00 } },
		{ { 0xe9 }, 3, false, 5, { 0xff, 0xe3, 0xcc, 0x66, 0x90 } },
		// A conditional jump: the inverted short branch over the rest.
		{ { 0x0f, 0x84 }, 0, false, 6, { 0x75, 0x04, 0xff, 0xe0, 0xcc, 0x90 } },
		{ { 0xe8 }, 2, true, 5, { 0x0f, 0xae, 0xe8, 0xff, 0xd2 } },
		// Fence and REX do not fit in five bytes: the thunk stays.
		{ { 0xe8 }, 9, true, 0, {} },
		// Through the stack pointer: malformed.
		{ { 0xe8 }, 4, false, -EINVAL, {} },
	};
	for (auto& c : cases) {
		bytes site = branch_to(c.op, c.reg);
		memcpy(code, site.data(), site.size());
		u8 out[ALT_THUNK_SITE_MAX];
		int len = alt_thunk_build(code, reinterpret_cast<unsigned long>(code), base, c.fence, out);
		ASSERT_EQ(len, c.len) << "reg " << c.reg;
		if (len > 0) {
			EXPECT_EQ(bytes(out, out + len), c.want) << "reg " << c.reg;
		}
	}
	// Aimed between two slots, or at no thunk, or not a branch: left alone.
	u8 out[ALT_THUNK_SITE_MAX];
	bytes mid = branch_to({ 0xe8 }, 1);
	mid[1] += 4;
	memcpy(code, mid.data(), mid.size());
	EXPECT_EQ(alt_thunk_build(code, reinterpret_cast<unsigned long>(code), base, false, out), 0);
	const u8 mov[] = { 0x48, 0x89, 0xc7 };
	memcpy(code, mov, sizeof(mov));
	EXPECT_EQ(alt_thunk_build(code, reinterpret_cast<unsigned long>(code), base, false, out), 0);
}
