// Decoding the five instructions that user-mode instruction prevention
// turns into faults, and their fixed results.
#include <asm/umip.h>

namespace tarvo {

namespace {

constexpr u8 PREFIX_OPERAND = 0x66, PREFIX_ADDRESS = 0x67;
constexpr u64 SGDT_BASE = 0xfffffffffffe0000ULL, SIDT_BASE = 0xffffffffffff0000ULL;
constexpr u32 SMSW_VALUE = 0x80050033; // CR0 with PE, MP, ET, NE, WP, AM and PG
constexpr u16 STR_VALUE = 0x40;	       // the TSS selector

bool legacy_prefix(u8 b)
{
	switch (b) {
	case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0xf0: case 0xf2: case 0xf3:
	case PREFIX_OPERAND: case PREFIX_ADDRESS:
		return true;
	default:
		return false;
	}
}

long disp_at(const u8* p, unsigned int size)
{
	if (size == 1)
		return static_cast<s8>(p[0]);
	s32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

} // namespace

bool umip_decode(const u8* bytes, unsigned int n, bool long_mode, umip_insn* out)
{
	*out = {};
	unsigned int at = 0;
	bool operand16 = false, address32 = !long_mode;
	while (at < n && legacy_prefix(bytes[at])) {
		operand16 |= bytes[at] == PREFIX_OPERAND;
		if (bytes[at] == PREFIX_ADDRESS)
			address32 = true;
		at++;
	}
	u8 rex = 0;
	if (long_mode && at < n && (bytes[at] & 0xf0) == 0x40)
		rex = bytes[at++];
	if (at + 3 > n || bytes[at] != 0x0f)
		return false;
	// 16-bit addressing (0x67 in a 32-bit process) is not decoded.
	if (!long_mode && address32 && at && bytes[at - 1] == PREFIX_ADDRESS)
		return false;
	const u8 op = bytes[at + 1], modrm = bytes[at + 2];
	at += 3;
	const unsigned int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
	if (op == 0x01 && reg == 0 && mod != 3)
		out->id = UMIP_SGDT;
	else if (op == 0x01 && reg == 1 && mod != 3)
		out->id = UMIP_SIDT;
	else if (op == 0x01 && reg == 4)
		out->id = UMIP_SMSW;
	else if (op == 0x00 && reg == 0)
		out->id = UMIP_SLDT;
	else if (op == 0x00 && reg == 1)
		out->id = UMIP_STR;
	else
		return false;
	out->operand_size = (rex & 8) ? 8 : operand16 ? 2 : 4;
	out->address_size = address32 ? 4 : 8;
	if (mod == 3) {
		out->to_register = true;
		out->reg = static_cast<u8>(rm | ((rex & 1) << 3));
		out->length = static_cast<u8>(at);
		return true;
	}
	out->base = out->index = -1;
	if (rm == 4) {
		if (at >= n)
			return false;
		const u8 sib = bytes[at++];
		const unsigned int index = ((sib >> 3) & 7) | ((rex & 2) << 2), base = sib & 7;
		out->scale = static_cast<u8>(sib >> 6);
		if (index != 4)
			out->index = static_cast<s8>(index);
		if (!(mod == 0 && base == 5))
			out->base = static_cast<s8>(base | ((rex & 1) << 3));
		else if (at + 4 > n)
			return false;
		else {
			out->disp = disp_at(bytes + at, 4);
			at += 4;
		}
	} else if (mod == 0 && rm == 5) {
		if (at + 4 > n)
			return false;
		out->rip_relative = long_mode;
		out->disp = disp_at(bytes + at, 4);
		at += 4;
	} else {
		out->base = static_cast<s8>(rm | ((rex & 1) << 3));
	}
	const unsigned int disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
	if (at + disp > n)
		return false;
	if (disp)
		out->disp += disp_at(bytes + at, disp);
	at += disp;
	out->length = static_cast<u8>(at);
	return true;
}

unsigned int umip_result(const umip_insn* insn, bool long_mode, u8 result[10])
{
	__builtin_memset(result, 0, 10);
	u64 base;
	switch (insn->id) {
	case UMIP_SGDT:
	case UMIP_SIDT:
		if (insn->to_register)
			return 0;
		base = insn->id == UMIP_SGDT ? SGDT_BASE : SIDT_BASE;
		// A limit of 0, then the base: 8 bytes in 64-bit code, else 4.
		__builtin_memcpy(result + 2, &base, long_mode ? 8 : 4);
		return long_mode ? 10 : 6;
	case UMIP_SMSW: __builtin_memcpy(result, &SMSW_VALUE, 4); break;
	case UMIP_STR: __builtin_memcpy(result, &STR_VALUE, 2); break;
	case UMIP_SLDT: break;
	}
	return insn->to_register ? insn->operand_size : 2;
}

} // namespace tarvo
