// Calls and jumps through the indirect-branch thunks, rewritten at start-up
// into the plain indirect instruction (with a fence first where that
// variant is chosen) when the thunks are not needed. Plain logic over
// buffers; the caller writes the result.
#include <asm/alternative.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

constexpr u8 OP_CALL = 0xe8, OP_JMP32 = 0xe9, OP_INT3 = 0xcc;
constexpr unsigned int REG_RSP = 4;

static const u8 LFENCE_BYTES[3] = { 0x0f, 0xae, 0xe8 };

int alt_thunk_build(const u8* insn, unsigned long addr, unsigned long thunk_base, bool fence, u8* out)
{
	alt_insn d;
	if (!alt_insn_decode(insn, ALT_THUNK_SITE_MAX, &d)) {
		pr_warn_once("SMP alternatives: cannot decode thunk site at %lx\n", addr);
		return 0;
	}
	bool jcc = d.two_byte && d.opcode >= 0x80 && d.opcode <= 0x8f;
	bool call = !d.two_byte && d.opcode == OP_CALL, jmp = !d.two_byte && d.opcode == OP_JMP32;
	if (!jcc && !call && !jmp) {
		pr_warn_once("SMP alternatives: thunk site at %lx is no call or jump\n", addr);
		return 0;
	}
	s32 disp;
	memcpy(&disp, insn + d.imm_offset, 4);
	unsigned long target = addr + d.length + static_cast<long>(disp);
	if (target < thunk_base || target >= thunk_base + 16 * ALT_THUNK_SLOT ||
	    (target - thunk_base) % ALT_THUNK_SLOT) {
		pr_warn_once("SMP alternatives: thunk site at %lx aims at no thunk\n", addr);
		return 0;
	}
	unsigned int reg = static_cast<unsigned int>((target - thunk_base) / ALT_THUNK_SLOT);
	if (reg == REG_RSP)
		return -EINVAL;

	u8 buf[ALT_THUNK_SITE_MAX * 2];
	size_t n = 0;
	if (jcc) {
		// The inverted short branch over the rest, which is then a jump.
		buf[n++] = static_cast<u8>(0x70 + ((d.opcode & 0xf) ^ 1));
		buf[n++] = static_cast<u8>(d.length - 2);
	}
	if (fence) {
		memcpy(buf + n, LFENCE_BYTES, sizeof(LFENCE_BYTES));
		n += sizeof(LFENCE_BYTES);
	}
	if (reg >= 8)
		buf[n++] = 0x41;
	buf[n++] = 0xff;
	buf[n++] = static_cast<u8>(0xc0 + (reg & 7) + (call ? 0x10 : 0x20));
	if (!call && n < d.length)
		buf[n++] = OP_INT3;	// no straight-line speculation past the jump
	if (n > d.length)
		return 0;	// the direct form does not fit: the thunk stays
	memset(buf + n, 0x90, d.length - n);
	nop_optimize(buf, d.length);
	memcpy(out, buf, d.length);
	return d.length;
}

int alt_apply_thunk_table(s32* start, s32* end, unsigned long thunk_base, bool thunks_kept, bool fence,
			  const alt_patch_ops* ops)
{
	if (thunks_kept)
		return 0;
	for (s32* e = start; e < end; e++) {
		u8* site = reinterpret_cast<u8*>(e) + *e;
		u8 out[ALT_THUNK_SITE_MAX];
		int len = alt_thunk_build(site, reinterpret_cast<unsigned long>(site), thunk_base, fence, out);
		if (len < 0)
			return len;
		if (len)
			ops->write(site, out, static_cast<size_t>(len));
	}
	return 0;
}

} // namespace tarvo
