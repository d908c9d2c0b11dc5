// Running as an Intel TDX guest: page acceptance and port I/O through the
// TDX module's guest calls.
#pragma once

#include <tarvo/types.h>

namespace tarvo::efi {

// Registers a TDCALL reads and writes.
struct tdx_module_args {
	u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};

constexpr u64 TDG_VP_VMCALL = 0;
constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;

// The TDCALL instruction: leaf in RAX, registers from and back into args; the module's status.
extern "C" u64 tdcall(u64 leaf, tdx_module_args* args);

// CPUID leaf 0x21 names "IntelTDX    ", asked once (seam: the processor, or a test's fake).
bool cpu_is_tdx_guest();

bool is_tdx_guest();
bool tdx_accept_range(u64 start, u64 end);
u64 tdx_hypercall(tdx_module_args* args);
// Routes the boot console's port I/O through the host when running in a TDX guest.
void detect_tdx_guest();

} // namespace tarvo::efi
