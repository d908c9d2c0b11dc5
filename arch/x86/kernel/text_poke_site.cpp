// The sites of a live text change: what is recorded for each, how the
// breakpoint handler finds one and runs the instruction it stands for.
// Plain logic over memory, so that it also runs over buffers.
#include <asm/alternative.h>
#include <asm/ptrace.h>
#include <asm/text_patch.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

const u8 NOP2_BYTES[2] = { 0x66, 0x90 };
const u8 NOP5_BYTES[5] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

constexpr unsigned long FLAG_CF = 1UL << 0, FLAG_PF = 1UL << 2, FLAG_ZF = 1UL << 6, FLAG_SF = 1UL << 7,
			FLAG_OF = 1UL << 11;

bool jcc_condition_holds(unsigned int cc, unsigned long flags)
{
	bool cf = flags & FLAG_CF, pf = flags & FLAG_PF, zf = flags & FLAG_ZF;
	bool sf = flags & FLAG_SF, of = flags & FLAG_OF;
	bool holds;
	switch ((cc >> 1) & 7) {
	case 0: holds = of; break;
	case 1: holds = cf; break;
	case 2: holds = zf; break;
	case 3: holds = cf || zf; break;
	case 4: holds = sf; break;
	case 5: holds = pf; break;
	case 6: holds = sf != of; break;
	default: holds = zf || sf != of; break;
	}
	return (cc & 1) ? !holds : holds;
}

static bool is_jump_or_ret(u8 opcode)
{
	return opcode == RET_OPCODE || opcode == JMP32_OPCODE || opcode == JMP8_OPCODE;
}

static s32 read_disp(const u8* p, unsigned int size)
{
	if (size == 1)
		return static_cast<s8>(p[0]);
	s32 v;
	memcpy(&v, p, 4);
	return v;
}

// The opcode the handler runs and its displacement, for a decoded
// instruction that is not a branch: only the two NOPs that a live change
// writes are allowed, run as jumps to the next instruction.
static int nop_as_jump(const u8* insn, size_t len, u8* opcode, s32* disp)
{
	*disp = 0;
	if (len == 2 && !memcmp(insn, NOP2_BYTES, 2)) {
		*opcode = JMP8_OPCODE;
		return 0;
	}
	if (len == 5 && !memcmp(insn, NOP5_BYTES, 5)) {
		*opcode = JMP32_OPCODE;
		return 0;
	}
	return -EINVAL;
}

int text_patch_site_init(text_patch_site* site, unsigned long text_base, const u8* addr, const u8* bytes,
			 size_t len, const u8* emulate)
{
	if (len < 1 || len > 6)
		return -EINVAL;
	*site = {};
	if (len == 6)
		memcpy(site->bytes, bytes + 1, 5);
	else
		memcpy(site->bytes, bytes, len);
	const u8* insn_bytes = emulate ? emulate : bytes;
	alt_insn insn;
	if (!alt_insn_decode(insn_bytes, len, &insn))
		return -EINVAL;
	site->rel_addr = static_cast<s32>(reinterpret_cast<unsigned long>(addr) - text_base);
	site->len = static_cast<u8>(len);
	u8 opcode = insn.opcode;
	bool jcc32 = insn.two_byte && opcode >= 0x80 && opcode <= 0x8f;
	if (jcc32)
		opcode = static_cast<u8>(opcode - 0x10);
	else if (insn.two_byte)
		opcode = 0;	// no two-byte instruction but a NOP is emulated
	if (opcode && is_jump_or_ret(opcode)) {
		for (size_t i = insn.length; i < len; i++)
			if (insn_bytes[i] != INT3_OPCODE)
				return -EINVAL;
	} else if (insn.length != len) {
		return -EINVAL;
	}
	site->opcode = opcode;
	bool jcc = opcode >= JCC8_OPCODE && opcode <= JCC8_OPCODE + 0xf;
	if (opcode == CALL_OPCODE || opcode == JMP32_OPCODE || opcode == JMP8_OPCODE || jcc) {
		site->disp = read_disp(insn_bytes + insn.imm_offset, insn.imm_size);
		return 0;
	}
	if (opcode == INT3_OPCODE || opcode == RET_OPCODE)
		return 0;
	return nop_as_jump(insn_bytes, len, &site->opcode, &site->disp);
}

bool text_patch_emulate(const text_patch_site* site, unsigned long ip, pt_regs* regs)
{
	unsigned long next = ip + site->len;
	u8 opcode = site->opcode;
	if (opcode == RET_OPCODE) {
		regs->ip = *reinterpret_cast<unsigned long*>(regs->sp);
		regs->sp += sizeof(unsigned long);
		return true;
	}
	if (opcode == CALL_OPCODE) {
		regs->sp -= sizeof(unsigned long);
		*reinterpret_cast<unsigned long*>(regs->sp) = next;
		regs->ip = next + site->disp;
		return true;
	}
	if (opcode == JMP32_OPCODE || opcode == JMP8_OPCODE) {
		regs->ip = next + site->disp;
		return true;
	}
	if (opcode >= JCC8_OPCODE && opcode <= JCC8_OPCODE + 0xf) {
		regs->ip = jcc_condition_holds(opcode & 0xf, regs->flags) ? next + site->disp : next;
		return true;
	}
	return false;
}

static unsigned long site_address(const text_patch_site* site, unsigned long text_base)
{
	return text_base + static_cast<unsigned long>(static_cast<long>(site->rel_addr));
}

const text_patch_site* text_patch_find(const text_patch_site* sites, unsigned int n, unsigned long text_base,
				       unsigned long ip)
{
	unsigned int lo = 0, hi = n;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		unsigned long a = site_address(&sites[mid], text_base);
		if (a == ip)
			return &sites[mid];
		if (a < ip)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

} // namespace tarvo
