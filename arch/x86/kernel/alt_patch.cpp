// The patching logic proper, over plain buffers: instruction lengths,
// NOP filling and merging, relocation of copied code and the walk over a
// table of alternative records. Writing to live text and the feature test
// come from the caller.
#include <asm/alternative.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

constexpr size_t INSN_MAX = ALT_INSN_MAX;
constexpr u8 OP_CALL = 0xe8, OP_JMP32 = 0xe9, OP_JMP8 = 0xeb, OP_INT3 = 0xcc;

static const u8 nop_table[12][11] = {
	{},
	{ 0x90 },
	{ 0x66, 0x90 },
	{ 0x0f, 0x1f, 0x00 },
	{ 0x0f, 0x1f, 0x40, 0x00 },
	{ 0x0f, 0x1f, 0x44, 0x00, 0x00 },
	{ 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00 },
	{ 0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00 },
	{ 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
	{ 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 },
};

static bool is_prefix(u8 b)
{
	switch (b) {
	case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
	case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
		return true;
	default:
		return false;
	}
}

// Operand shape of a one-byte-map opcode: has ModRM, immediate size
// (-1 = invalid in 64-bit mode, 'z' = 4 or 2 with 0x66, 'v' = 'z' or 8 with
// REX.W, 'm' = 8-byte memory offset, 'e' = ENTER's 3 bytes).
struct op_shape {
	bool modrm;
	int imm;
};

static op_shape one_byte_shape(u8 op)
{
	if (op < 0x40) {
		switch (op & 7) {
		case 0: case 1: case 2: case 3: return { true, 0 };
		case 4: return { false, 1 };
		case 5: return { false, 'z' };
		default: return { false, -1 };	// segment pushes, BCD: invalid
		}
	}
	if (op < 0x60)
		return { false, 0 };
	if (op >= 0x70 && op <= 0x7f)
		return { false, 1 };
	if (op >= 0x84 && op <= 0x8f)
		return { true, 0 };
	if (op >= 0x90 && op <= 0x9f)
		return { false, op == 0x9a ? -1 : 0 };
	if (op >= 0xb0 && op <= 0xb7)
		return { false, 1 };
	if (op >= 0xb8 && op <= 0xbf)
		return { false, 'v' };
	if (op >= 0xd8 && op <= 0xdf)
		return { true, 0 };
	switch (op) {
	case 0x63: return { true, 0 };
	case 0x68: return { false, 'z' };
	case 0x69: return { true, 'z' };
	case 0x6a: return { false, 1 };
	case 0x6b: return { true, 1 };
	case 0x6c: case 0x6d: case 0x6e: case 0x6f: return { false, 0 };
	case 0x80: case 0x83: return { true, 1 };
	case 0x81: return { true, 'z' };
	case 0xa0: case 0xa1: case 0xa2: case 0xa3: return { false, 'm' };
	case 0xa4: case 0xa5: case 0xa6: case 0xa7: return { false, 0 };
	case 0xa8: return { false, 1 };
	case 0xa9: return { false, 'z' };
	case 0xaa: case 0xab: case 0xac: case 0xad: case 0xae: case 0xaf: return { false, 0 };
	case 0xc0: case 0xc1: case 0xc6: return { true, 1 };
	case 0xc7: return { true, 'z' };
	case 0xc2: case 0xca: return { false, 2 };
	case 0xc8: return { false, 'e' };
	case 0xc3: case 0xc9: case 0xcb: case 0xcc: case 0xcf: return { false, 0 };
	case 0xcd: return { false, 1 };
	case 0xd0: case 0xd1: case 0xd2: case 0xd3: return { true, 0 };
	case 0xd7: return { false, 0 };
	case 0xe0: case 0xe1: case 0xe2: case 0xe3:
	case 0xe4: case 0xe5: case 0xe6: case 0xe7: case 0xeb: return { false, 1 };
	case 0xe8: case 0xe9: return { false, 4 };
	case 0xec: case 0xed: case 0xee: case 0xef: return { false, 0 };
	case 0xf1: case 0xf4: case 0xf5: return { false, 0 };
	case 0xf6: case 0xf7: case 0xfe: case 0xff: return { true, 0 };
	case 0xf8: case 0xf9: case 0xfa: case 0xfb: case 0xfc: case 0xfd: return { false, 0 };
	default: return { false, -1 };	// 0x60-0x62, 0x82, 0xc4/0xc5 (VEX), 0xce, 0xd4-0xd6, 0xea
	}
}

static op_shape two_byte_shape(u8 op)
{
	if (op >= 0x80 && op <= 0x8f)
		return { false, 4 };
	if (op >= 0xc8 && op <= 0xcf)
		return { false, 0 };
	switch (op) {
	case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0b:
	case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37:
	case 0x77: case 0xa0: case 0xa1: case 0xa2: case 0xa8: case 0xa9: case 0xaa:
		return { false, 0 };
	case 0x70: case 0x71: case 0x72: case 0x73: case 0xa4: case 0xac:
	case 0xba: case 0xc2: case 0xc4: case 0xc5: case 0xc6:
		return { true, 1 };
	case 0x04: case 0x0a: case 0x0c: case 0x0e: case 0x0f: case 0x24: case 0x25:
	case 0x26: case 0x27: case 0x36: case 0x39: case 0x3b: case 0x3c: case 0x3d:
	case 0x3e: case 0x3f: case 0x7a: case 0x7b: case 0xa6: case 0xa7:
		return { false, -1 };
	default:
		return { true, 0 };
	}
}

bool alt_insn_decode(const u8* buf, size_t len, alt_insn* insn)
{
	if (len > INSN_MAX)
		len = INSN_MAX;
	*insn = {};
	size_t n = 0;
	bool opsize = false;
	while (n < len && is_prefix(buf[n])) {
		if (!insn->first_prefix)
			insn->first_prefix = buf[n];
		opsize |= buf[n] == 0x66;
		n++;
	}
	if (n < len && (buf[n] & 0xf0) == 0x40)
		insn->rex = buf[n++];
	if (n >= len)
		return false;
	op_shape shape;
	u8 op = buf[n++];
	if (op == 0x0f) {
		if (n >= len)
			return false;
		op = buf[n++];
		insn->two_byte = true;
		if (op == 0x38 || op == 0x3a) {
			if (n >= len)
				return false;
			n++;
			shape = { true, op == 0x3a ? 1 : 0 };
		} else {
			shape = two_byte_shape(op);
		}
	} else {
		shape = one_byte_shape(op);
	}
	if (shape.imm < 0)
		return false;
	insn->opcode = op;
	if (shape.modrm) {
		if (n >= len)
			return false;
		u8 modrm = buf[n++];
		u8 mod = modrm >> 6, rm = modrm & 7;
		if (!insn->two_byte && (op == 0xf6 || op == 0xf7) && ((modrm >> 3) & 7) < 2)
			shape.imm = op == 0xf6 ? 1 : 'z';
		if (mod != 3 && rm == 4) {
			if (n >= len)
				return false;
			u8 sib = buf[n++];
			if (mod == 0 && (sib & 7) == 5)
				n += 4;
		} else if (mod == 0 && rm == 5) {
			insn->disp_offset = static_cast<u8>(n);
			n += 4;
		}
		if (mod == 1)
			n += 1;
		else if (mod == 2)
			n += 4;
	}
	int imm = shape.imm;
	if (imm == 'z')
		imm = opsize ? 2 : 4;
	else if (imm == 'v')
		imm = (insn->rex & 8) ? 8 : opsize ? 2 : 4;
	else if (imm == 'm')
		imm = 8;
	else if (imm == 'e')
		imm = 3;
	insn->imm_offset = static_cast<u8>(n);
	insn->imm_size = static_cast<u8>(imm);
	n += imm;
	if (n > len)
		return false;
	insn->length = static_cast<u8>(n);
	return true;
}

static bool insn_is_nop(const alt_insn& insn)
{
	if (insn.two_byte)
		return insn.opcode == 0x1f;
	// A pause is not a NOP, nor is an exchange with r8.
	return insn.opcode == 0x90 && insn.first_prefix != 0xf3 && !(insn.rex & 1);
}

static bool insn_is_rel_branch(const alt_insn& insn)
{
	if (insn.two_byte)
		return insn.opcode >= 0x80 && insn.opcode <= 0x8f;
	return insn.opcode == OP_CALL || insn.opcode == OP_JMP32 || insn.opcode == OP_JMP8 ||
	       (insn.opcode >= 0x70 && insn.opcode <= 0x7f);
}

void nop_fill(u8* buf, size_t len)
{
	if (len <= 11) {
		memcpy(buf, nop_table[len], len);
		return;
	}
	if (len < 128) {
		buf[0] = OP_JMP8;
		buf[1] = static_cast<u8>(len - 2);
		memset(buf + 2, OP_INT3, len - 2);
		return;
	}
	s32 disp = static_cast<s32>(len - 5);
	buf[0] = OP_JMP32;
	memcpy(buf + 1, &disp, 4);
	memset(buf + 5, OP_INT3, len - 5);
}

void nop_optimize(u8* buf, size_t len)
{
	alt_insn insn;
	for (size_t i = 0; i < len;) {
		if (!alt_insn_decode(buf + i, len - i, &insn))
			return;
		size_t next = i + insn.length;
		if (!insn_is_nop(insn)) {
			i = next;
			continue;
		}
		if (next == len)
			return;
		while (next < len && alt_insn_decode(buf + next, len - next, &insn) && insn_is_nop(insn))
			next += insn.length;
		nop_fill(buf + i, next - i);
		i = next;
	}
}

static s64 read_imm(const u8* p, unsigned int size)
{
	switch (size) {
	case 1: return static_cast<s8>(p[0]);
	case 2: { s16 v; memcpy(&v, p, 2); return v; }
	default: { s32 v; memcpy(&v, p, 4); return v; }
	}
}

// Stores v in size bytes; false when it does not fit.
static bool write_imm(u8* p, unsigned int size, s64 v)
{
	switch (size) {
	case 1:
		if (v < -128 || v > 127)
			return false;
		p[0] = static_cast<u8>(v);
		return true;
	case 2: {
		if (v < -32768 || v > 32767)
			return false;
		s16 w = static_cast<s16>(v);
		memcpy(p, &w, 2);
		return true;
	}
	case 4: {
		s32 w = static_cast<s32>(v);
		memcpy(p, &w, 4);
		return true;
	}
	default:
		return false;
	}
}

// A displacement taken from the replacement's address to the site's, when it
// points outside the replacement.
[[nodiscard]] static bool relocate_field(u8* field, unsigned int size, size_t insn_end, const u8* site,
					 const u8* repl, size_t repl_len)
{
	s64 v = read_imm(field, size);
	intptr_t target = reinterpret_cast<intptr_t>(repl) + static_cast<intptr_t>(insn_end) + v;
	intptr_t lo = reinterpret_cast<intptr_t>(repl);
	if (target >= lo && target <= lo + static_cast<intptr_t>(repl_len))
		return true;
	v += reinterpret_cast<intptr_t>(repl) - reinterpret_cast<intptr_t>(site);
	return write_imm(field, size, v);
}

int alt_relocate(u8* buf, size_t len, const u8* site, const u8* repl, size_t repl_len)
{
	alt_insn insn;
	for (size_t i = 0; i < len; i += insn.length) {
		if (!alt_insn_decode(buf + i, len - i, &insn)) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("SMP alternatives: cannot decode replacement at %px\n", repl + i);
			}
			return 0;
		}
		size_t end = i + insn.length;
		if (insn_is_rel_branch(insn)) {
			if (!relocate_field(buf + i + insn.imm_offset, insn.imm_size, end, site, repl, repl_len))
				return -EINVAL;
			if (insn.two_byte || insn.opcode != OP_JMP32)
				continue;
			// A JMP32 whose target is now near becomes a short jump.
			s64 disp = read_imm(buf + i + insn.imm_offset, 4) + insn.length - 2;
			if (disp >= -128 && disp <= 127) {
				buf[i] = OP_JMP8;
				buf[i + 1] = static_cast<u8>(disp);
				memset(buf + i + 2, OP_INT3, insn.length - 2);
			}
		} else if (insn.disp_offset) {
			if (!relocate_field(buf + i + insn.disp_offset, 4, end, site, repl, repl_len))
				return -EINVAL;
		}
	}
	return 0;
}

// A direct call in place of "call *ptr(%rip)": the replacement is a call to
// bug_func, aimed at whatever the pointer holds. Returns the new size, or
// -EINVAL.
static int alt_direct_call(const alt_record* a, u8* site, u8* buf, const alt_patch_ops* ops)
{
	if (a->repl_len != 5 || buf[0] != OP_CALL) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for a non-call replacement instruction\n");
		return -EINVAL;
	}
	if (a->site_len != 6 || site[0] != 0xff || site[1] != 0x15) {
		pr_err("SMP alternatives: ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
		return -EINVAL;
	}
	s32 disp;
	memcpy(&disp, site + 2, 4);
	void* target;
	memcpy(&target, site + 6 + disp, sizeof(target));
	if (!target)
		target = ops->bug_func;
	s32 rel;
	memcpy(&rel, buf + 1, 4);
	rel += static_cast<s32>(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(ops->bug_func));
	memcpy(buf + 1, &rel, 4);
	return target == ops->nop_func ? 0 : 5;
}

int alt_apply_table(alt_record* start, alt_record* end, const alt_patch_ops* ops)
{
	u8 buf[ALT_MAX_SITE];
	for (alt_record* a = start; a < end; a++) {
		u8* site = alt_site(a);
		// Nested alternatives: every record of a site patches its full length.
		for (alt_record* b = a + 1; b < end && alt_site(b) == site; b++) {
			u8 l = a->site_len > b->site_len ? a->site_len : b->site_len;
			a->site_len = b->site_len = l;
		}
		if (a->site_len > ALT_MAX_SITE || a->feature >= ALT_MAX_FEATURE || a->repl_len > a->site_len)
			return -EINVAL;
		bool patch = ops->feature_present(a->feature) != !!(a->flags & ALT_FLAG_NOT);
		if (!patch) {
			memcpy(buf, site, a->site_len);
			nop_optimize(buf, a->site_len);
			ops->write(site, buf, a->site_len);
			continue;
		}
		u8* repl = alt_repl(a);
		memcpy(buf, repl, a->repl_len);
		int size = a->repl_len;
		if (a->flags & ALT_FLAG_DIRECT_CALL) {
			size = alt_direct_call(a, site, buf, ops);
			if (size < 0)
				return size;
		}
		memset(buf + size, 0x90, a->site_len - size);
		if (alt_relocate(buf, a->site_len, site, repl, a->repl_len))
			return -EINVAL;
		nop_optimize(buf, a->site_len);
		ops->write(site, buf, a->site_len);
	}
	return 0;
}

} // namespace tarvo
