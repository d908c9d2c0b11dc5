// The x86 side of process tracing: the general-register block and user
// area that peek and poke address, the register sets, the debug registers
// that a debugger writes (emulated on hardware-breakpoint objects), and
// single- and branch-stepping of a stopped tracee.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct pt_regs;

// Thread flags of stepping.
constexpr unsigned int THREAD_SINGLE_STEP = 4;
constexpr unsigned int THREAD_FORCED_TF = 24;
constexpr unsigned int THREAD_BLOCK_STEP = 25;

// The general-register block: 27 words; the first 21 are the frame's.
constexpr unsigned int USER_REGS_SIZE = 216;
constexpr unsigned int USER_REGS_FRAME_SIZE = 168;
// Byte offsets of the block.
enum user_reg_offset : unsigned int {
	UREG_R15 = 0, UREG_BP = 32, UREG_BX = 40, UREG_R11 = 48, UREG_AX = 80, UREG_CX = 88, UREG_DI = 112,
	UREG_ORIG_AX = 120, UREG_IP = 128, UREG_CS = 136, UREG_FLAGS = 144, UREG_SP = 152, UREG_SS = 160,
	UREG_FS_BASE = 168, UREG_GS_BASE = 176, UREG_DS = 184, UREG_ES = 192, UREG_FS = 200, UREG_GS = 208,
};
// The user area: the register block, then the debug registers at 848.
constexpr unsigned int USER_AREA_SIZE = 928;
constexpr unsigned int USER_AREA_DEBUGREG = 848;

// The flags a tracer may change: CF, PF, AF, ZF, SF, TF, DF, OF, NT, RF, AC.
constexpr unsigned long USER_FLAGS_WRITABLE = 0x54dd5;
// FS and GS bases must stay below this.
constexpr unsigned long USER_BASE_LIMIT = 0x7ffffffff000UL;

// The register view: the tracee's frame plus the selectors and bases that
// live in its thread state. Reading and writing go through it so the
// rules (hidden TF, selector privilege, writable flags) can be checked on
// their own.
struct user_reg_view {
	pt_regs* regs;
	u16* ds;
	u16* es;
	u16* fs_sel;
	u16* gs_sel;
	unsigned long* fs_base;
	unsigned long* gs_base;
	unsigned long* thread_flags; // THREAD_FORCED_TF is read and cleared here
	bool is_current;	     // selector writes to the running task are refused
};

[[nodiscard]] u64 user_view_read(const user_reg_view* v, unsigned int offset);
[[nodiscard]] int user_view_write(user_reg_view* v, unsigned int offset, u64 value);

[[nodiscard]] u64 user_reg_read(task_struct* task, unsigned int offset);
[[nodiscard]] int user_reg_write(task_struct* task, unsigned int offset, u64 value);

// Register set 0 (general registers): bytes copied, or a negative error.
[[nodiscard]] int gp_regset_get(task_struct* task, void* to, unsigned int size);
[[nodiscard]] int gp_regset_set(task_struct* task, unsigned int pos, unsigned int count, const void* from);

// The architecture's requests; others go to the generic handler.
long arch_ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data);
// Register-set requests (get and set register set).
long ptrace_regset_request(task_struct* child, long request, unsigned int type, unsigned long data);

// Stepping of a stopped tracee. 0, or -EIO when the processor lacks it.
void single_step_on(task_struct* child);
int block_step_on(task_struct* child);
void single_step_off(task_struct* child);
void ptrace_arch_detach(task_struct* child);

// The trap of a step or hardware breakpoint: SIGTRAP with code to the
// current task.
void debug_trap_signal(pt_regs* regs, long error_code, int code);
void single_step_report(pt_regs* regs);

// The debug registers of the user area.
[[nodiscard]] u64 ptrace_debugreg_read(task_struct* task, unsigned int n);
[[nodiscard]] int ptrace_debugreg_write(task_struct* task, unsigned int n, u64 value);

// The frame's registers by name (probe arguments): the offset, or -EINVAL;
// the name of an offset, or null.
[[nodiscard]] int reg_offset_by_name(const char* name);
[[nodiscard]] const char* reg_name_by_offset(unsigned int offset);

// Instruction inspection of stepping: whether the instruction bytes set TF
// themselves (POPF or IRET after prefixes).
[[nodiscard]] bool insn_sets_trap_flag(const u8* bytes, unsigned int len, bool long_mode);

} // namespace tarvo
