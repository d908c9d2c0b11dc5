// The paging-mode switch: the image always runs with 4-level paging, so a
// 5-level entry goes back to 4 levels through a trampoline below 1 MiB.
#include "paging.h"
#include "layout.h"
#include "phys.h"

#include "../bootparam.h"

extern "C" const char trampoline_32bit_src[], trampoline_32bit_src_end[];
extern "C" const char trampoline_ljmp_imm[];

namespace tarvo::boot {

// In the initialised data: set before the image copies itself, read after.
__attribute__((section(".data"))) u64 trampoline_32bit;

namespace {

constexpr u64 PHYS_MASK = 0x000ffffffffff000ULL;

// The 8 KiB under the trampoline, restored afterwards.
u8 trampoline_save[TRAMPOLINE_32BIT_SIZE];

void copy_bytes(void* dst, const void* src, u64 n)
{
	__builtin_memcpy(dst, src, n);
}

} // namespace

} // namespace tarvo::boot

void configure_paging_mode(tarvo::boot_params* bp, tarvo::u64* top_table_page)
{
	using namespace tarvo;
	using namespace tarvo::boot;

	sanitize_boot_params(bp);

	u64 cr4;
	asm volatile("mov %%cr4, %0" : "=r"(cr4));
	if (!(cr4 & X86_CR4_LA57))
		return;

	u64 place = find_trampoline_placement(bp);
	trampoline_32bit = place;
	u8* tramp = phys<u8>(place);
	copy_bytes(trampoline_save, tramp, TRAMPOLINE_32BIT_SIZE);
	__builtin_memset(tramp, 0, TRAMPOLINE_32BIT_SIZE);

	const u64 code_size = trampoline_32bit_src_end - trampoline_32bit_src;
	u8* code = tramp + 0x1000;
	copy_bytes(code, trampoline_32bit_src, code_size);
	u32* imm = reinterpret_cast<u32*>(code + (trampoline_ljmp_imm - trampoline_32bit_src));
	*imm += static_cast<u32>(place + 0x1000);

	// The 4-level top table is what entry 0 of the 5-level one points to.
	u64 cr3;
	asm volatile("mov %%cr3, %0" : "=r"(cr3));
	const u64* top5 = phys<const u64>(cr3 & PHYS_MASK);
	copy_bytes(tramp, phys<const void>(top5[0] & PHYS_MASK), 4096);

	asm volatile("call *%%rax"
		     :
		     : "a"(code), "D"(place)
		     : "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");

	copy_bytes(top_table_page, tramp, 4096);
	asm volatile("mov %0, %%cr3" : : "r"(reinterpret_cast<unsigned long>(top_table_page)) : "memory");
	copy_bytes(tramp, trampoline_save, TRAMPOLINE_32BIT_SIZE);
}
