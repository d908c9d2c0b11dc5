// 5-level paging on the stub path: the kernel is entered with 4 levels, so
// a firmware running with 5 levels is switched back through a trampoline
// below 4 GiB, after boot services have ended. The trampoline routine is
// the decompressor's.
#include "stub.h"

#include "../compressed/layout.h"

extern "C" const char trampoline_32bit_src[], trampoline_32bit_src_end[];
extern "C" const char trampoline_ljmp_imm[];

namespace tarvo::efi {

namespace {

constexpr u64 TRAMPOLINE_SIZE = 0x2000;
constexpr u64 BELOW_4G = 0xffffffff;
constexpr u64 PHYS_MASK = 0x000ffffffffff000ULL;
// The descriptor table lives in the trampoline page too: the routine
// reloads CS with paging off, when only a 32-bit table base counts.
constexpr u64 GDT_OFFSET = 0xfe0;

// Null, 0x08 32-bit code, 0x10 64-bit code, 0x18 flat data (the routine's data selector).
constexpr u64 switch_gdt[4] = {0, 0x00cf9b000000ffffULL, 0x00af9b000000ffffULL, 0x00cf93000000ffffULL};

struct [[gnu::packed]] gdt_pointer {
	u16 limit;
	u64 base;
};

bool cpu_has_la57()
{
	u32 eax, ebx, ecx, edx;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
	if (eax <= 6)
		return false;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
	return ecx & (1u << 16);
}

} // namespace

efi_status efi_setup_5level_paging()
{
	if (!cpu_has_la57())
		return EFI_SUCCESS;
	u64 tramp;
	efi_status status = allocate_pages_below(TRAMPOLINE_SIZE, &tramp, BELOW_4G);
	if (efi_failed(status))
		return status;

	u8* page = to_ptr<u8>(tramp);
	const u64 code_size = trampoline_32bit_src_end - trampoline_32bit_src;
	__builtin_memcpy(page, trampoline_32bit_src, code_size);
	__builtin_memset(page + code_size, 0x90, GDT_OFFSET - code_size);
	__builtin_memcpy(page + GDT_OFFSET, switch_gdt, sizeof(switch_gdt));
	u32* imm = reinterpret_cast<u32*>(page + (trampoline_ljmp_imm - trampoline_32bit_src));
	*imm += static_cast<u32>(tramp);
	stub.trampoline = tramp;

	// A trampoline that cannot execute would fault at the very end.
	return adjust_memory_protection(tramp, EFI_PAGE_SIZE);
}

void switch_to_4level()
{
	u64 cr4;
	asm volatile("mov %%cr4, %0" : "=r"(cr4));
	if (!(cr4 & X86_CR4_LA57) || !stub.trampoline)
		return;

	u64 cr3;
	asm volatile("mov %%cr3, %0" : "=r"(cr3));
	u64 table = to_ptr<const u64>(cr3 & PHYS_MASK)[0] & PHYS_MASK;
	if (table > BELOW_4G) {
		__builtin_memcpy(to_ptr<void>(stub.trampoline + EFI_PAGE_SIZE), to_ptr<const void>(table),
				 EFI_PAGE_SIZE);
		table = stub.trampoline + EFI_PAGE_SIZE;
	}
	const gdt_pointer gdt = {sizeof(switch_gdt) - 1, stub.trampoline + GDT_OFFSET};
	asm volatile("lgdt %0" : : "m"(gdt));
	asm volatile("call *%%rax"
		     :
		     : "a"(stub.trampoline), "D"(table)
		     : "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

} // namespace tarvo::efi
