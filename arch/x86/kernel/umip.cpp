// Emulation of the instructions user-mode instruction prevention refuses:
// a user program that runs SGDT, SIDT, SLDT, SMSW or STR gets a fixed,
// harmless result instead of a general-protection fault.
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/umip.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/signal_abi.h>

namespace tarvo {

namespace {

const char* const umip_names[] = {"SGDT", "SIDT", "SMSW", "SLDT", "STR"};
constexpr unsigned long PF_USER_WRITE = 6;

// Five messages per two minutes.
rate_limit_state umip_rs = RATELIMIT_STATE_INIT(120 * static_cast<int>(HZ), 5);

void umip_note(const pt_regs* regs, const char* name)
{
	if (!__ratelimit(&umip_rs))
		return;
	task_struct* t = get_current();
	pr_debug("umip: %s[%d] ip:%lx sp:%lx: %s instruction cannot be used by applications.\n", t->command_name,
		 t->pid, regs->ip, regs->sp, name);
	pr_debug("umip: %s[%d] ip:%lx sp:%lx: For now, expensive software emulation returns the result.\n",
		 t->command_name, t->pid, regs->ip, regs->sp);
}

bool long_mode(const pt_regs* regs) { return regs->cs == __USER_CS; }

unsigned long register_value(pt_regs* regs, int reg) { return reg < 0 ? 0 : *pt_regs_register(regs, reg); }

unsigned long effective_address(pt_regs* regs, const umip_insn* in)
{
	unsigned long addr = static_cast<unsigned long>(in->disp);
	if (in->rip_relative)
		addr += regs->ip + in->length;
	addr += register_value(regs, in->base);
	if (in->index >= 0)
		addr += register_value(regs, in->index) << in->scale;
	return in->address_size == 4 ? addr & 0xffffffffUL : addr;
}

// The store failed: the program sees a write fault at the address.
void store_fault(pt_regs* regs, unsigned long addr)
{
	task_struct* t = get_current();
	t->thread.fault_address = addr;
	t->thread.error_code = PF_USER_WRITE;
	t->thread.trap_number = X86_TRAP_PF;
	force_sig_fault_current(SIGSEGV, SEGV_MAPERR, addr);
	if (show_unhandled_signals && signal_is_unhandled(t, SIGSEGV) && __ratelimit(&umip_rs))
		pr_err("umip: %s[%d] ip:%lx sp:%lx: segfault in emulation. error%lx\n", t->command_name, t->pid, regs->ip,
		       regs->sp, PF_USER_WRITE);
}

} // namespace

bool umip_emulate_fault(pt_regs* regs)
{
	if (!regs)
		return false;
	u8 bytes[15];
	unsigned int n = sizeof(bytes);
	// Near the end of a mapping only the readable part is decoded.
	while (n && copy_from_user(bytes, reinterpret_cast<const void*>(regs->ip), n))
		n--;
	umip_insn in;
	if (!n || !umip_decode(bytes, n, long_mode(regs), &in))
		return false;
	umip_note(regs, umip_names[in.id]);
	u8 result[10];
	const unsigned int size = umip_result(&in, long_mode(regs), result);
	if (!size)
		return false;
	if (in.to_register) {
		unsigned long* reg = pt_regs_register(regs, in.reg);
		if (!reg)
			return false;
		__builtin_memcpy(reg, result, size);
	} else {
		const unsigned long addr = effective_address(regs, &in);
		if (copy_to_user(reinterpret_cast<void*>(addr), result, size)) {
			store_fault(regs, addr);
			return true;
		}
	}
	regs->ip += in.length;
	return true;
}

} // namespace tarvo
