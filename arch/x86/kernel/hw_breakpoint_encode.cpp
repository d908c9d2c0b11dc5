// Checking and encoding breakpoint requests: the control register's slot
// fields and the translation between the debugger's codes and generic
// lengths and types. Pure: host tests run it as it is.
#include <asm/hw_breakpoint.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

// The CPU entry area: no breakpoint may watch the entry stacks and tables.
constexpr u64 ENTRY_AREA_START = 0xfffffe0000000000UL;
constexpr u64 ENTRY_AREA_END = 0xfffffe7fffffffffUL;

bool overlaps(u64 start, u64 end, u64 lo, u64 hi) { return start <= hi && end >= lo; }

int length_code(u64 len, u8* code, u64* align)
{
	switch (len) {
	case 1: *code = X86_BP_LEN_1; *align = 0; return 0;
	case 2: *code = X86_BP_LEN_2; *align = 1; return 0;
	case 4: *code = X86_BP_LEN_4; *align = 3; return 0;
	case 8: *code = X86_BP_LEN_8; *align = 7; return 0;
	default: return -EINVAL;
	}
}

// The byte length a code stands for; 0 for a code that is not one.
u64 code_bytes(u8 code)
{
	switch (code) {
	case X86_BP_LEN_1: return 1;
	case X86_BP_LEN_2: return 2;
	case X86_BP_LEN_4: return 4;
	case X86_BP_LEN_8: return 8;
	default: return 0;
	}
}

} // namespace

int hw_breakpoint_parse(const hw_bp_attr* attr, x86_bp_info* info, const hw_bp_limits* limits)
{
	const u64 end = attr->addr + attr->len - 1;
	if (attr->len == 0 || end < attr->addr)
		return -EINVAL;
	if (overlaps(attr->addr, end, ENTRY_AREA_START, ENTRY_AREA_END))
		return -EINVAL;
	info->address = attr->addr;
	info->mask = 0;
	u64 align = 0;
	switch (attr->type) {
	case HW_BP_RW: info->type = X86_BP_RW; break;
	case HW_BP_W: info->type = X86_BP_WRITE; break;
	case HW_BP_X:
		// An instruction breakpoint: user code only, one byte wide.
		if (attr->addr > HW_BP_USER_MAX || attr->len != 8)
			return -EINVAL;
		info->type = X86_BP_EXECUTE;
		info->len = X86_BP_LEN_1;
		return 0;
	default: return -EINVAL;
	}
	if (length_code(attr->len, &info->len, &align)) {
		// A wider range: a power of two, aligned, with the mask extension.
		if (attr->len & (attr->len - 1))
			return -EINVAL;
		if (!limits->addr_mask)
			return -EOPNOTSUPP;
		info->mask = attr->len - 1;
		info->len = X86_BP_LEN_1;
		align = info->mask;
	}
	return (attr->addr & align) ? -EINVAL : 0;
}

bool hw_breakpoint_in_kernel_space(const x86_bp_info* info)
{
	u64 bytes = code_bytes(info->len);
	const u64 len = bytes ? bytes : static_cast<u64>(-EINVAL);
	return info->address > HW_BP_USER_MAX || info->address + len - 1 > HW_BP_USER_MAX;
}

u64 hw_breakpoint_encode_dr7(unsigned int slot, u8 len, u8 type)
{
	const u64 field = static_cast<u64>((len | type) & 0xf) << (16 + 4 * slot);
	return field | (2UL << (2 * slot)) | DR7_EXACT;
}

unsigned int hw_breakpoint_decode_dr7(u64 dr7, unsigned int slot, u8* len, u8* type)
{
	const unsigned int field = static_cast<unsigned int>(dr7 >> (16 + 4 * slot)) & 0xf;
	*len = static_cast<u8>((field & 0xc) | 0x40);
	*type = static_cast<u8>((field & 0x3) | 0x80);
	return static_cast<unsigned int>(dr7 >> (2 * slot)) & 3;
}

int hw_breakpoint_generic_fields(u8 len, u8 type, u64* gen_len, u32* gen_type)
{
	switch (type) {
	case X86_BP_EXECUTE:
		if (len != X86_BP_LEN_1)
			return -EINVAL;
		*gen_type = HW_BP_X;
		*gen_len = 8;
		return 0;
	case X86_BP_WRITE: *gen_type = HW_BP_W; break;
	case X86_BP_RW: *gen_type = HW_BP_RW; break;
	default: return -EINVAL;
	}
	*gen_len = code_bytes(len);
	return *gen_len ? 0 : -EINVAL;
}

} // namespace tarvo
