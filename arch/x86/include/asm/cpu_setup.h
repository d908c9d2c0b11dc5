// Per-CPU processor state: the CR4 shadow, the descriptor table, the
// task-state segment with its interrupt stacks, and the exception stacks.
#pragma once

#include <asm/percpu.h>
#include <tarvo/types.h>

namespace tarvo {

// Hardware task-state segment (64-bit).
struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __attribute__((packed));
static_assert(sizeof(x86_hw_tss) == 0x68);

constexpr unsigned int IO_BITMAP_BITS = 65536;
constexpr unsigned int IO_BITMAP_LONGS = IO_BITMAP_BITS / 64;

struct x86_io_bitmap {
	u64 prev_sequence;
	unsigned int prev_max;
	// One long more than the ports need: the processor reads a byte past
	// the last port's bit.
	unsigned long bitmap[IO_BITMAP_LONGS + 1];
	unsigned long mapall[IO_BITMAP_LONGS + 1];
};

struct tss_struct {
	x86_hw_tss x86_tss;
	x86_io_bitmap io_bitmap;
} __attribute__((aligned(4096)));

// An I/O map base beyond the limit: no port is accessible from user mode.
constexpr u16 IO_BITMAP_OFFSET_INVALID = sizeof(x86_hw_tss) + sizeof(x86_io_bitmap);
constexpr u32 TSS_LIMIT = IO_BITMAP_OFFSET_INVALID - 1;
static_assert(IO_BITMAP_OFFSET_INVALID == 0x4088);

// The exception stacks of a CPU: a guard page, then for each of the six
// stacks 8 KiB of stack and a guard page.
constexpr unsigned long EXCEPTION_STACK_SIZE = 8192;
constexpr unsigned long EXCEPTION_STACKS_AREA_SIZE = 0x13000;
constexpr unsigned int N_EXCEPTION_STACKS = 6;

struct gdt_page_t {
	u64 gdt[16];
} __attribute__((aligned(4096)));

DECLARE_PER_CPU(unsigned long, cr4_shadow);
DECLARE_PER_CPU(gdt_page_t, gdt_page);
DECLARE_PER_CPU(tss_struct, cpu_tss_rw);
DECLARE_PER_CPU(unsigned int, cpu_number);

// CR4 bits kept as the boot CPU set them: SMEP, SMAP, UMIP, FSGSBASE, CET.
constexpr unsigned long X86_CR4_PINNED_MASK = 0xb10800;
extern bool cr_pinning_enabled;
extern unsigned long cr4_pinned_value;

struct x86_cpu_info;
// Each CPU's own record, a copy of its identification.
DECLARE_PER_CPU(x86_cpu_info, cpu_info);
// The record of the first online CPU at or after *pos (which moves there),
// or null; cpuinfo_next steps past *pos first.
x86_cpu_info* cpuinfo_iter(loff_t* pos);
x86_cpu_info* cpuinfo_next(loff_t* pos);

void cr4_setup();
void cet_msrs_clear();
void cpu_check_null_seg_base(x86_cpu_info* c);

void cr4_update_irqsoff(unsigned long set, unsigned long clear);
void cr4_bits_set(unsigned long mask);
void cr4_bits_clear(unsigned long mask);
unsigned long cr4_read_shadow();
void cr4_write_pinned(unsigned long value);
void native_write_cr0(unsigned long value);

void gdt_page_init(unsigned int cpu);
void load_direct_gdt(unsigned int cpu);
void cpu_switch_gdt_and_percpu(unsigned int cpu);
void cpu_exception_setup();
void cpu_state_setup();

// SYSCALL: kernel code selector 0x10 and stack 0x18 on entry; SYSRET to
// 64-bit mode loads 0x33 and 0x2b (0x23 + 16, + 8).
constexpr u64 SYSCALL_STAR_VALUE = 0x0023001000000000ULL;
// Flags cleared on entry: CF PF AF ZF SF TF IF DF OF IOPL NT RF AC ID.
constexpr u64 SYSCALL_FLAGS_MASK = 0x257fd5;
// STAR, LSTAR, CSTAR (not on Intel), the SYSENTER registers and the flags
// mask of this processor.
void syscall_msrs_setup();
// Writes `cpu`'s TSS descriptor into its GDT, marked available.
void tss_descriptor_install(unsigned int cpu);
// EFER: SYSCALL on, and no-execute when the processor has it.
void cpu_efer_setup();

} // namespace tarvo
