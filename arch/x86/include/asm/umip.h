// User-mode instruction prevention: the five instructions that would show
// kernel descriptor-table and control-register values to user code fault
// instead, and are emulated with fixed harmless results.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pt_regs;

enum umip_insn_id : u8 { UMIP_SGDT, UMIP_SIDT, UMIP_SMSW, UMIP_SLDT, UMIP_STR };

// One decoded instruction: which one, its length, and its destination (a
// register, or the memory operand's parts).
struct umip_insn {
	umip_insn_id id;
	u8 length;
	u8 operand_size; // bytes of a register destination
	bool to_register;
	u8 reg;		// the destination register (to_register)
	s8 base, index; // memory operand registers, -1 for none
	u8 scale;
	bool rip_relative;
	u8 address_size; // 4 or 8
	long disp;
};

// Decodes `n` bytes of a 64-bit (long) or 32-bit process; false when they
// are not one of the five.
bool umip_decode(const u8* bytes, unsigned int n, bool long_mode, umip_insn* out);
// The fixed result and its size in bytes; 0 when there is none (SGDT or
// SIDT to a register).
unsigned int umip_result(const umip_insn* insn, bool long_mode, u8 result[10]);

// The general-protection handler's first question for a user-mode fault:
// true when this emulated it (or sent the signal for a failed store).
bool umip_emulate_fault(pt_regs* regs);

} // namespace tarvo
