// The virtual shared object, which is not built yet: the user-visible time
// data it reads, and its claim on a fault raised inside it. Weak
// references: absent, timekeeping publishes nothing there and no fault is
// claimed.
#pragma once

namespace tarvo {

struct tk_state;

struct pt_regs;

__attribute__((weak)) void vdso_update_time_data(const tk_state* tk);
__attribute__((weak)) bool fixup_vdso_exception(pt_regs* regs, int trapnr, unsigned long error_code,
						unsigned long fault_addr);

} // namespace tarvo
