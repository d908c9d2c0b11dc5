// The paravirtual operations table, filled with the native operations, the
// native processor primitives, and the start-up steps derived from the
// table.
#include <asm/io_bitmap.h>
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>

namespace tarvo {

extern bool alternatives_patched;

// --- Native primitives --------------------------------------------------------

unsigned long native_save_fl()
{
	unsigned long flags;
	asm volatile("pushf; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}

static void native_irq_off() { asm volatile("cli" : : : "memory"); }
static void native_irq_on() { asm volatile("sti" : : : "memory"); }

// Enabled by the MDS idle mitigation (speculation control, not built yet).
int cpu_buf_idle_clear;
static const u16 x86_verw_sel = __KERNEL_DS;

void cpu_buffers_clear_idle()
{
	if (__atomic_load_n(&cpu_buf_idle_clear, __ATOMIC_RELAXED) > 0)
		asm volatile("verw %0" : : "m"(x86_verw_sel) : "cc");
}

// STI's one-instruction shadow makes STI; HLT atomic: a pending interrupt
// ends the HLT instead of being taken before it.
void native_halt_safe()
{
	cpu_buffers_clear_idle();
	asm volatile("sti; hlt" : : : "memory");
}

static void native_halt_only()
{
	cpu_buffers_clear_idle();
	native_halt();
}

static unsigned long native_cr2_read() { return read_cr2(); }
static void native_cr2_write(unsigned long v) { asm volatile("mov %0, %%cr2" : : "r"(v) : "memory"); }
static void native_cache_wbinvd() { asm volatile("wbinvd" : : : "memory"); }

unsigned long native_debugreg_read(int reg)
{
	unsigned long v = 0;
	switch (reg) {
	case 0: asm volatile("mov %%db0, %0" : "=r"(v)); break;
	case 1: asm volatile("mov %%db1, %0" : "=r"(v)); break;
	case 2: asm volatile("mov %%db2, %0" : "=r"(v)); break;
	case 3: asm volatile("mov %%db3, %0" : "=r"(v)); break;
	case 6: asm volatile("mov %%db6, %0" : "=r"(v)); break;
	case 7: asm volatile("mov %%db7, %0" : "=r"(v)); break;
	default: BUG();
	}
	return v;
}

void native_debugreg_write(int reg, unsigned long v)
{
	switch (reg) {
	case 0: asm volatile("mov %0, %%db0" : : "r"(v)); break;
	case 1: asm volatile("mov %0, %%db1" : : "r"(v)); break;
	case 2: asm volatile("mov %0, %%db2" : : "r"(v)); break;
	case 3: asm volatile("mov %0, %%db3" : : "r"(v)); break;
	case 6: asm volatile("mov %0, %%db6" : : "r"(v)); break;
	case 7: asm volatile("mov %0, %%db7" : : "r"(v)); break;
	default: BUG();
	}
}

// --- Native CPU operations ----------------------------------------------------

static void native_io_delay() { outb(0, 0x80); }

static unsigned long native_read_cr0() { return read_cr0(); }

static void native_load_gdt(const desc_ptr* d) { asm volatile("lgdt %0" : : "m"(*d)); }
static void native_load_idt(const desc_ptr* d) { asm volatile("lidt %0" : : "m"(*d)); }

static unsigned long native_store_tr()
{
	unsigned long tr = 0;
	asm volatile("str %w0" : "+r"(tr));
	return tr;
}

static void native_write_gdt_entry(void* gdt, int index, const void* desc, int type)
{
	constexpr int DESC_LDT = 2, DESC_TSS = 9;
	size_t size = (type == DESC_LDT || type == DESC_TSS) ? 16 : 8;
	__builtin_memcpy(static_cast<u64*>(gdt) + index, desc, size);
}

static void native_write_ldt_entry(void* ldt, int index, const void* desc)
{
	__builtin_memcpy(static_cast<u64*>(ldt) + index, desc, 8);
}

static void native_write_idt_entry(gate_desc* idt, int index, const gate_desc* gate)
{
	__builtin_memcpy(&idt[index], gate, sizeof(*gate));
}

static void native_load_tls(const u64* tls, unsigned int cpu)
{
	__builtin_memcpy(&per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TLS_MIN], tls, 3 * sizeof(u64));
}

static void pv_load_task_register()
{
	// The read-only GDT alias of the CPU entry area does not exist yet:
	// every CPU runs on its writable GDT, where LTR may mark the busy bit.
	asm volatile("ltr %w0" : : "r"(GDT_ENTRY_TSS_SELECTOR));
}

static void pv_set_ldt(const void* address, unsigned int entries)
{
	if (!entries) {
		asm volatile("lldt %w0" : : "r"(0));
		return;
	}
	unsigned long base = reinterpret_cast<unsigned long>(address);
	u32 limit = entries * 8 - 1;
	u64 desc[2];
	desc[0] = (limit & 0xffff) | ((base & 0xffffff) << 16) | (0x82ULL << 40) |
		  (static_cast<u64>(limit & 0xf0000) << 32) | ((base & 0xff000000UL) << 32);
	desc[1] = base >> 32;
	unsigned int cpu = this_cpu_var(cpu_number);
	pv_ops.cpu.write_gdt_entry(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_LDT, desc, 2);
	asm volatile("lldt %w0" : : "r"(GDT_ENTRY_LDT * 8));
}

// Loads the GS selector while keeping the kernel's GS base: the user base is
// the inactive one, so swap around the load.
static void pv_load_gs_index(unsigned int selector)
{
	unsigned long flags = pv_ops.irq.save_fl();
	pv_ops.irq.irq_disable();
	asm volatile("swapgs; movl %0, %%gs; swapgs" : : "r"(selector) : "memory");
	if (flags & (1UL << 9))
		pv_ops.irq.irq_enable();
}

static void native_load_sp0(unsigned long sp0) { this_cpu_addr(&cpu_tss_rw)->x86_tss.sp0 = sp0; }

static void native_invalidate_io_bitmap()
{
	this_cpu_addr(&cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
}

static void native_cpuid(unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx));
}

// An unchecked access: a fault is reported by the exception-table entry,
// and a read then gives 0.
static u64 native_read_msr_unchecked(unsigned int msr)
{
	u32 lo, hi;
	asm volatile("1:	rdmsr\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_RDMSR, 0, 0, 0))
		     : "=a"(lo), "=d"(hi)
		     : "c"(msr));
	return (static_cast<u64>(hi) << 32) | lo;
}

static void native_write_msr_unchecked(unsigned int msr, unsigned int low, unsigned int high)
{
	asm volatile("1:	wrmsr\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_WRMSR, 0, 0, 0))
		     :
		     : "c"(msr), "a"(low), "d"(high)
		     : "memory");
}

static u64 native_read_msr_safe(unsigned int msr, int* err)
{
	u64 v;
	*err = rdmsr_safe(msr, &v);
	return v;
}

static int native_write_msr_safe(unsigned int msr, unsigned int low, unsigned int high)
{
	return wrmsr_safe(msr, (static_cast<u64>(high) << 32) | low);
}

static u64 native_read_pmc(int counter)
{
	u32 lo, hi;
	asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
	return (static_cast<u64>(hi) << 32) | lo;
}

static void pv_nop_task(task_struct*) {}
static void pv_nop_ldt(void*, unsigned int) {}

// --- Native memory-management operations --------------------------------------

static unsigned long native_cr3_read() { return __read_cr3(); }
static void native_cr3_write(unsigned long v) { write_cr3(v); }
static void pv_nop_mm(mm_struct*) {}
static void pv_nop_enc(unsigned long, int, bool) {}
static int pv_pgd_alloc(mm_struct*) { return 0; }
static void pv_nop_pgd_free(mm_struct*, u64*) {}
static void pv_nop_alloc(mm_struct*, unsigned long) {}
static void pv_nop_release(unsigned long) {}
static void native_set_entry(u64* p, u64 v) { WRITE_ONCE(*p, v); }
static u64 native_identity(u64 v) { return v; }
static void pv_nop() {}

static u64 native_ptep_modify_prot_start(vm_area_struct*, unsigned long, u64* ptep)
{
	return __atomic_exchange_n(ptep, 0, __ATOMIC_SEQ_CST);
}

static void native_ptep_modify_prot_commit(vm_area_struct*, unsigned long, u64* ptep, u64 pte)
{
	pv_ops.mmu.set_pte(ptep, pte);
}

// --- Native lock operations -----------------------------------------------------

static void native_queued_spin_unlock(void* lock) { __atomic_store_n(static_cast<u8*>(lock), 0, __ATOMIC_RELEASE); }
static void pv_nop_wait(u8*, u8) {}
static void pv_nop_kick(int) {}
static bool native_vcpu_is_preempted(long) { return false; }

paravirt_patch_template pv_ops = {
	.cpu = {
		.io_delay = native_io_delay,
		.get_debugreg = native_debugreg_read,
		.set_debugreg = native_debugreg_write,
		.read_cr0 = native_read_cr0,
		.write_cr0 = native_write_cr0,
		.write_cr4 = cr4_write_pinned,
		.load_tr_desc = pv_load_task_register,
		.load_gdt = native_load_gdt,
		.load_idt = native_load_idt,
		.set_ldt = pv_set_ldt,
		.store_tr = native_store_tr,
		.load_tls = native_load_tls,
		.load_gs_index = pv_load_gs_index,
		.write_ldt_entry = native_write_ldt_entry,
		.write_gdt_entry = native_write_gdt_entry,
		.write_idt_entry = native_write_idt_entry,
		.alloc_ldt = pv_nop_ldt,
		.free_ldt = pv_nop_ldt,
		.load_sp0 = native_load_sp0,
		.invalidate_io_bitmap = native_invalidate_io_bitmap,
		.update_io_bitmap = io_permissions_install,
		.wbinvd = native_cache_wbinvd,
		.cpuid = native_cpuid,
		.read_msr = native_read_msr_unchecked,
		.write_msr = native_write_msr_unchecked,
		.read_msr_safe = native_read_msr_safe,
		.write_msr_safe = native_write_msr_safe,
		.read_pmc = native_read_pmc,
		.start_context_switch = pv_nop_task,
		.end_context_switch = pv_nop_task,
	},
	.irq = {
		.save_fl = native_save_fl,
		.irq_disable = native_irq_off,
		.irq_enable = native_irq_on,
		.safe_halt = native_halt_safe,
		.halt = native_halt_only,
	},
	.mmu = {
		// TLB flushes, the page-table free batching and the fixed
		// mappings belong to the memory-management code.
		.flush_tlb_user = nullptr,
		.flush_tlb_kernel = nullptr,
		.flush_tlb_one_user = nullptr,
		.flush_tlb_multi = nullptr,
		.tlb_remove_table = nullptr,
		.exit_mmap = pv_nop_mm,
		.notify_page_enc_status_changed = pv_nop_enc,
		.read_cr2 = native_cr2_read,
		.write_cr2 = native_cr2_write,
		.read_cr3 = native_cr3_read,
		.write_cr3 = native_cr3_write,
		.enter_mmap = pv_nop_mm,
		.pgd_alloc = pv_pgd_alloc,
		.pgd_free = pv_nop_pgd_free,
		.alloc_pte = pv_nop_alloc,
		.alloc_pmd = pv_nop_alloc,
		.alloc_pud = pv_nop_alloc,
		.alloc_p4d = pv_nop_alloc,
		.release_pte = pv_nop_release,
		.release_pmd = pv_nop_release,
		.release_pud = pv_nop_release,
		.release_p4d = pv_nop_release,
		.set_pte = native_set_entry,
		.set_pmd = native_set_entry,
		.ptep_modify_prot_start = native_ptep_modify_prot_start,
		.ptep_modify_prot_commit = native_ptep_modify_prot_commit,
		.pte_val = native_identity,
		.make_pte = native_identity,
		.pgd_val = native_identity,
		.make_pgd = native_identity,
		.set_pud = native_set_entry,
		.pmd_val = native_identity,
		.make_pmd = native_identity,
		.pud_val = native_identity,
		.make_pud = native_identity,
		// No page-table isolation: the top-level entry has no user copy.
		.set_p4d = native_set_entry,
		.lazy_mode_enter = pv_nop,
		.lazy_mode_leave = pv_nop,
		.lazy_mode_flush = pv_nop,
		.set_fixmap = nullptr,
	},
	.lock = {
		.queued_spin_lock_slowpath = nullptr, // the spinlock code's
		.queued_spin_unlock = native_queued_spin_unlock,
		.wait = pv_nop_wait,
		.kick = pv_nop_kick,
		.vcpu_is_preempted = native_vcpu_is_preempted,
	},
};

pv_info_t pv_info = { __USER_CS, "bare hardware" };
bool virt_spinlock_key;

static u64 native_steal_clock(int) { return 0; }
u64 (*pv_sched_clock)();
u64 (*pv_steal_clock)(int cpu) = native_steal_clock;

bool pv_unlock_is_native() { return pv_ops.lock.queued_spin_unlock == native_queued_spin_unlock; }
bool pv_preempted_is_native() { return pv_ops.lock.vcpu_is_preempted == native_vcpu_is_preempted; }

constexpr unsigned int X86_FEATURE_PVUNLOCK = feature(8, 20);
constexpr unsigned int X86_FEATURE_VCPUPREEMPT = feature(8, 21);

static void pv_force_feature(unsigned int bit)
{
	WARN_ON(alternatives_patched && !boot_cpu_has(bit));
	setup_force_cpu_cap(bit);
}

void pv_feature_flags_set()
{
	if (!pv_unlock_is_native())
		pv_force_feature(X86_FEATURE_PVUNLOCK);
	if (!pv_preempted_is_native())
		pv_force_feature(X86_FEATURE_VCPUPREEMPT);
}

// A static key in the design; a flag until static keys exist.
void pv_spinlock_key_init()
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		virt_spinlock_key = true;
}

void pv_sched_clock_set(u64 (*func)()) { pv_sched_clock = func; }

void pv_banner_print() { pr_info("Booting paravirtualized kernel on %s\n", pv_info.name); }

} // namespace tarvo
