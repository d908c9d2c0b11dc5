// The bytes of static-call sites: which instructions a site may hold, and
// what it gets for a new target. Plain logic, so that it also runs over
// buffers.
#include <asm/static_call.h>
#include <asm/text_patch.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

// "xor %eax, %eax" behind three CS prefixes: a 5-byte call to the routine
// that returns 0, done in place.
static const u8 RETURN0_BYTES[5] = { 0x2e, 0x2e, 0x2e, 0x31, 0xc0 };
static const u8 RET_BYTES[5] = { RET_OPCODE, INT3_OPCODE, INT3_OPCODE, INT3_OPCODE, INT3_OPCODE };

static bool is_jcc32(const u8* insn) { return insn[0] == 0x0f && insn[1] >= 0x80 && insn[1] <= 0x8f; }

int static_call_check(const u8* insn, bool tail, bool is_trampoline)
{
	if (is_trampoline && memcmp(insn + CALL_INSN_SIZE, STATIC_CALL_SIGNATURE, sizeof(STATIC_CALL_SIGNATURE)))
		return -EINVAL;
	if (tail)
		return insn[0] == JMP32_OPCODE || insn[0] == RET_OPCODE || is_jcc32(insn) ? 0 : -EINVAL;
	if (insn[0] == CALL_OPCODE || !memcmp(insn, NOP5_BYTES, 5) || !memcmp(insn, RETURN0_BYTES, 5))
		return 0;
	return -EINVAL;
}

static void put_rel32(u8* out, u8 opcode, const u8* site, size_t len, const void* target)
{
	out[len - 5] = opcode;
	s32 rel = static_cast<s32>(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(site + len));
	memcpy(out + len - 4, &rel, 4);
}

int static_call_build(const u8* site, static_call_kind kind, const void* func, const void* func_ret,
		      const void* ret0, static_call_insn* out)
{
	*out = {};
	if ((kind == SC_JMP || kind == SC_RET) && is_jcc32(site)) {
		out->bytes[0] = 0x0f;
		put_rel32(out->bytes, site[1], site, 6, func ? func : func_ret);
		out->len = 6;
		return 0;
	}
	out->len = 5;
	switch (kind) {
	case SC_CALL:
		if (func == ret0) {
			memcpy(out->bytes, RETURN0_BYTES, 5);
			put_rel32(out->emulate, CALL_OPCODE, site, 5, func);
			out->emulate_len = 5;
		} else {
			put_rel32(out->bytes, CALL_OPCODE, site, 5, func);
		}
		return 0;
	case SC_NOP:
		memcpy(out->bytes, NOP5_BYTES, 5);
		return 0;
	case SC_JMP:
		put_rel32(out->bytes, JMP32_OPCODE, site, 5, func);
		return 0;
	case SC_RET:
		memcpy(out->bytes, RET_BYTES, 5);
		return 0;
	}
	return -EINVAL;
}

} // namespace tarvo
