// The rules of a tracer's register reads and writes, over a view of the
// tracee's frame and thread state: the trap flag the kernel set for
// stepping stays hidden, selectors must ask for user privilege, only the
// arithmetic and control flags change, and bases stay in user space. Pure:
// host tests run it as it is. Also the frame's register names.
#include <asm/ptrace.h>
#include <asm/ptrace_arch.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr u64 X86_EFLAGS_TF = 0x100;

bool forced_tf(const user_reg_view* v) { return (*v->thread_flags >> THREAD_FORCED_TF) & 1; }

unsigned long* frame_word(const user_reg_view* v, unsigned int offset)
{
	return reinterpret_cast<unsigned long*>(reinterpret_cast<char*>(v->regs) + (offset & ~7u));
}

u16* selector_slot(const user_reg_view* v, unsigned int offset)
{
	switch (offset) {
	case UREG_DS: return v->ds;
	case UREG_ES: return v->es;
	case UREG_FS: return v->fs_sel;
	case UREG_GS: return v->gs_sel;
	default: return nullptr;
	}
}

int selector_write(user_reg_view* v, unsigned int offset, u64 value)
{
	if (v->is_current)
		return -EIO;
	const u16 sel = static_cast<u16>(value);
	// A selector must ask for user privilege; code and stack need one.
	if (value && (value & 3) != 3)
		return -EIO;
	if (!sel && (offset == UREG_CS || offset == UREG_SS))
		return -EIO;
	if (u16* slot = selector_slot(v, offset))
		*slot = sel;
	else
		*frame_word(v, offset) = sel;
	return 0;
}

} // namespace

u64 user_view_read(const user_reg_view* v, unsigned int offset)
{
	switch (offset) {
	case UREG_FLAGS: {
		u64 flags = v->regs->flags;
		return forced_tf(v) ? flags & ~X86_EFLAGS_TF : flags;
	}
	case UREG_CS:
	case UREG_SS: return *frame_word(v, offset) & 0xffff;
	case UREG_DS:
	case UREG_ES:
	case UREG_FS:
	case UREG_GS: return *selector_slot(v, offset);
	case UREG_FS_BASE: return *v->fs_base;
	case UREG_GS_BASE: return *v->gs_base;
	default: return *frame_word(v, offset);
	}
}

int user_view_write(user_reg_view* v, unsigned int offset, u64 value)
{
	switch (offset) {
	case UREG_CS:
	case UREG_SS:
	case UREG_DS:
	case UREG_ES:
	case UREG_FS:
	case UREG_GS: return selector_write(v, offset, value);
	case UREG_FLAGS:
		// The program's own TF wins; a kernel-set TF stays while stepping.
		if (value & X86_EFLAGS_TF)
			__atomic_fetch_and(v->thread_flags, ~(1UL << THREAD_FORCED_TF), __ATOMIC_SEQ_CST);
		else if (forced_tf(v))
			value |= X86_EFLAGS_TF;
		v->regs->flags = (v->regs->flags & ~USER_FLAGS_WRITABLE) | (value & USER_FLAGS_WRITABLE);
		return 0;
	case UREG_FS_BASE:
	case UREG_GS_BASE:
		if (value >= USER_BASE_LIMIT)
			return -EIO;
		*(offset == UREG_FS_BASE ? v->fs_base : v->gs_base) = value;
		return 0;
	default: *frame_word(v, offset) = value; return 0;
	}
}

namespace {

struct reg_name {
	const char* name;
	unsigned int offset;
};

constexpr reg_name reg_names[] = {
	{ "r15", 0 },	 { "r14", 8 },	  { "r13", 16 },  { "r12", 24 },  { "r11", 48 },	 { "r10", 56 },	 { "r9", 64 },
	{ "r8", 72 },	 { "bx", 40 },	  { "cx", 88 },	  { "dx", 96 },	  { "si", 104 },	 { "di", 112 },	 { "bp", 32 },
	{ "ax", 80 },	 { "orig_ax", 120 }, { "ip", 128 }, { "cs", 136 }, { "flags", 144 }, { "sp", 152 }, { "ss", 160 },
};

} // namespace

int reg_offset_by_name(const char* name)
{
	for (const reg_name& r : reg_names)
		if (!strcmp(r.name, name))
			return static_cast<int>(r.offset);
	return -EINVAL;
}

const char* reg_name_by_offset(unsigned int offset)
{
	for (const reg_name& r : reg_names)
		if (r.offset == offset)
			return r.name;
	return nullptr;
}

bool insn_sets_trap_flag(const u8* bytes, unsigned int len, bool long_mode)
{
	for (unsigned int i = 0; i < len; i++) {
		const u8 b = bytes[i];
		switch (b) {
		case 0x9d: // POPF
		case 0xcf: // IRET
			return true;
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
		case 0xf0: case 0xf2: case 0xf3:
			continue;
		default:
			if (long_mode && (b & 0xf0) == 0x40)
				continue; // REX prefix
			return false;
		}
	}
	return false;
}

} // namespace tarvo
