// Hardware breakpoints in the four debug address registers.
//
// A breakpoint object asks for an address, a length and an access type;
// it is checked and encoded into an `x86_bp_info`, and while its task runs
// it occupies one of the CPU's four slots (the debug address register of
// that number and the slot's field in the control register 7).
//
// Objects belong to one task (a debugger's watchpoints): they are put into
// the slots when the task is switched in and taken out when it is switched
// out, so each CPU's slots hold only the running task's breakpoints.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct pt_regs;

// Length codes and type codes of the control register's slot fields.
constexpr u8 X86_BP_LEN_1 = 0x40, X86_BP_LEN_2 = 0x44, X86_BP_LEN_4 = 0x4c, X86_BP_LEN_8 = 0x48;
constexpr u8 X86_BP_EXECUTE = 0x80, X86_BP_WRITE = 0x81, X86_BP_RW = 0x83;

// Generic access types (bits) of a request.
constexpr u32 HW_BP_R = 1, HW_BP_W = 2, HW_BP_RW = 3, HW_BP_X = 4;

constexpr u64 DR6_IDLE = 0xffff0ff0UL;
constexpr u64 DR6_STEP = 0x4000;
constexpr u64 DR7_EXACT = 0x200;
constexpr unsigned int HBP_SLOTS = 4;
// The highest user address an execute breakpoint may name.
constexpr u64 HW_BP_USER_MAX = 0x7fffffffefffUL;

struct hw_bp_attr {
	u64 addr;
	u64 len;
	u32 type; // HW_BP_*
	bool disabled;
};

struct x86_bp_info {
	u64 address;
	u64 mask; // address bits the comparison ignores (0: none)
	u8 len;
	u8 type;
};

// The processor facts a request is checked against.
struct hw_bp_limits {
	bool addr_mask; // the breakpoint-address-mask extension
};

// 0, -EINVAL or -EOPNOTSUPP; fills info.
[[nodiscard]] int hw_breakpoint_parse(const hw_bp_attr* attr, x86_bp_info* info, const hw_bp_limits* limits);
[[nodiscard]] bool hw_breakpoint_in_kernel_space(const x86_bp_info* info);
[[nodiscard]] u64 hw_breakpoint_encode_dr7(unsigned int slot, u8 len, u8 type);
// The slot's two enable bits; len and type with 0x40 and 0x80 added.
[[nodiscard]] unsigned int hw_breakpoint_decode_dr7(u64 dr7, unsigned int slot, u8* len, u8* type);
// The generic length and type of the debugger's codes: 0 or -EINVAL.
[[nodiscard]] int hw_breakpoint_generic_fields(u8 len, u8 type, u64* gen_len, u32* gen_type);

// --- Breakpoint objects of a task ------------------------------------------------------

struct user_breakpoint;
using bp_hit_handler = void (*)(user_breakpoint* bp, pt_regs* regs);

struct user_breakpoint {
	hw_bp_attr attr;
	x86_bp_info info;
	task_struct* task;
	bp_hit_handler handler;
	int slot; // the CPU slot while installed, else -1
};

// A new object for the task (not running now): the object or an error pointer.
[[nodiscard]] user_breakpoint* register_user_hw_breakpoint(const hw_bp_attr* attr, bp_hit_handler handler,
							   task_struct* task);
// New attributes: 0, or the check's error with the object unchanged.
[[nodiscard]] int modify_user_hw_breakpoint(user_breakpoint* bp, const hw_bp_attr* attr);
void unregister_hw_breakpoint(user_breakpoint* bp);

// --- Slots of this CPU (interrupts off) ---------------------------------------------

[[nodiscard]] int hw_breakpoint_install(user_breakpoint* bp);
void hw_breakpoint_uninstall(user_breakpoint* bp);
// Writes the saved slot addresses, the idle status and the control value
// back into the registers.
void hw_breakpoint_restore();
// The context switch: prev's breakpoints out, next's in.
void hw_breakpoint_switch(task_struct* prev, task_struct* next);
// Drops a task's debugger breakpoints and clears its debug shadows.
void hw_breakpoint_flush_task(task_struct* task);
// The control value in force on this CPU.
[[nodiscard]] u64 hw_breakpoint_cpu_dr7();

} // namespace tarvo
