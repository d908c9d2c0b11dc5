// The little instruction decoding the trap handlers need: the bug-trap
// instructions (UD2, UD1) and 64-bit register loads.
#include <asm/extable.h>
#include <asm/traps.h>

namespace tarvo {

constexpr u8 ADDR_SIZE_PREFIX = 0x67;

// The length of a ModRM memory operand after the ModRM byte: SIB and
// displacement bytes (no RIP-relative special case: UD1 operands and the
// loads handled here never use it).
static unsigned int modrm_extra_bytes(u8 modrm, u8 sib)
{
	unsigned int mod = modrm >> 6, rm = modrm & 7;
	unsigned int n = 0;
	if (mod != 3 && rm == 4) {
		n++;
		if (mod == 0 && (sib & 7) == 5)
			n += 4;
	}
	if (mod == 0 && rm == 5)
		n += 4;
	else if (mod == 1)
		n += 1;
	else if (mod == 2)
		n += 4;
	return n;
}

bug_insn bug_decode_bytes(const u8* insn, unsigned int* len)
{
	unsigned int n = 0;
	if (insn[n] == ADDR_SIZE_PREFIX)
		n++;
	if (insn[n] != 0x0f)
		return BUG_INSN_NONE;
	u8 op = insn[n + 1];
	n += 2;
	if (op == 0x0b) {
		*len = n;
		return BUG_INSN_UD2;
	}
	if (op != 0xb9)
		return BUG_INSN_NONE;
	u8 modrm = insn[n++];
	// The SIB byte's base does not add a displacement for UD1.
	n += modrm_extra_bytes(modrm, 0);
	*len = n;
	return ((modrm >> 3) & 7) == 0 ? BUG_INSN_UD1_SANITIZER : BUG_INSN_UD1;
}

static unsigned long reg_value(const pt_regs* regs, unsigned int reg)
{
	return *pt_regs_register(const_cast<pt_regs*>(regs), reg);
}

static long read_disp(const u8* p, unsigned int size)
{
	if (size == 1)
		return static_cast<s8>(p[0]);
	s32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

bool decode_mov_load(const u8* insn, unsigned int len, const pt_regs* regs, mov_load_operand* op)
{
	if (len < 3)
		return false;
	u8 rex = insn[0];
	if ((rex & 0xf8) != 0x48 || insn[1] != 0x8b)
		return false;
	u8 modrm = insn[2];
	unsigned int mod = modrm >> 6, rm = modrm & 7;
	if (mod == 3 || (mod == 0 && rm == 5))
		return false; // a register source, or RIP-relative
	u8 sib = len > 3 ? insn[3] : 0;
	if (3 + modrm_extra_bytes(modrm, sib) != len)
		return false;

	unsigned long addr;
	unsigned int at = 3;
	if (rm == 4) {
		at++;
		unsigned int base = (sib & 7) | ((rex & 1) << 3);
		unsigned int index = ((sib >> 3) & 7) | ((rex & 2) << 2);
		addr = (mod == 0 && (sib & 7) == 5) ? 0 : reg_value(regs, base);
		if (index != 4)
			addr += reg_value(regs, index) << (sib >> 6);
		if (mod == 0 && (sib & 7) == 5) {
			addr += static_cast<unsigned long>(read_disp(insn + at, 4));
			at += 4;
		}
	} else {
		addr = reg_value(regs, rm | ((rex & 1) << 3));
	}
	if (mod == 1)
		addr += static_cast<unsigned long>(read_disp(insn + at, 1));
	else if (mod == 2)
		addr += static_cast<unsigned long>(read_disp(insn + at, 4));
	op->address = addr;
	op->reg = ((modrm >> 3) & 7) | ((rex & 4) << 1);
	return true;
}

} // namespace tarvo
