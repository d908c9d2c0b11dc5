// The paravirtual operations table: privileged processor operations called
// through function pointers, so that a hypervisor guest layer can replace
// single slots at start-up. The native implementations are the defaults.
// Slots whose native code belongs to subsystems not built yet stay null.
#pragma once

#include <asm/desc.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

struct pv_cpu_ops {
	void (*io_delay)();
	unsigned long (*get_debugreg)(int reg);
	void (*set_debugreg)(int reg, unsigned long value);
	unsigned long (*read_cr0)();
	void (*write_cr0)(unsigned long value);
	void (*write_cr4)(unsigned long value);
	void (*load_tr_desc)();
	void (*load_gdt)(const desc_ptr* descr);
	void (*load_idt)(const desc_ptr* descr);
	void (*set_ldt)(const void* address, unsigned int entries);
	unsigned long (*store_tr)();
	void (*load_tls)(const u64* tls, unsigned int cpu);
	void (*load_gs_index)(unsigned int selector);
	void (*write_ldt_entry)(void* ldt, int index, const void* desc);
	void (*write_gdt_entry)(void* gdt, int index, const void* desc, int type);
	void (*write_idt_entry)(gate_desc* idt, int index, const gate_desc* gate);
	void (*alloc_ldt)(void* ldt, unsigned int entries);
	void (*free_ldt)(void* ldt, unsigned int entries);
	void (*load_sp0)(unsigned long sp0);
	void (*invalidate_io_bitmap)();
	void (*update_io_bitmap)();
	void (*wbinvd)();
	void (*cpuid)(unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx);
	u64 (*read_msr)(unsigned int msr);
	void (*write_msr)(unsigned int msr, unsigned int low, unsigned int high);
	u64 (*read_msr_safe)(unsigned int msr, int* err);
	int (*write_msr_safe)(unsigned int msr, unsigned int low, unsigned int high);
	u64 (*read_pmc)(int counter);
	void (*start_context_switch)(task_struct* prev);
	void (*end_context_switch)(task_struct* next);
};

struct pv_irq_ops {
	unsigned long (*save_fl)();
	void (*irq_disable)();
	void (*irq_enable)();
	void (*safe_halt)();
	void (*halt)();
};

struct mm_struct;
struct mmu_gather;
struct flush_tlb_info;
struct vm_area_struct;

struct pv_mmu_ops {
	void (*flush_tlb_user)();
	void (*flush_tlb_kernel)();
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_multi)(const void* cpumask, const flush_tlb_info* info);
	void (*tlb_remove_table)(mmu_gather* tlb, void* table);
	void (*exit_mmap)(mm_struct* mm);
	void (*notify_page_enc_status_changed)(unsigned long pfn, int npages, bool enc);
	unsigned long (*read_cr2)();
	void (*write_cr2)(unsigned long value);
	unsigned long (*read_cr3)();
	void (*write_cr3)(unsigned long value);
	void (*enter_mmap)(mm_struct* mm);
	int (*pgd_alloc)(mm_struct* mm);
	void (*pgd_free)(mm_struct* mm, u64* pgd);
	void (*alloc_pte)(mm_struct* mm, unsigned long pfn);
	void (*alloc_pmd)(mm_struct* mm, unsigned long pfn);
	void (*alloc_pud)(mm_struct* mm, unsigned long pfn);
	void (*alloc_p4d)(mm_struct* mm, unsigned long pfn);
	void (*release_pte)(unsigned long pfn);
	void (*release_pmd)(unsigned long pfn);
	void (*release_pud)(unsigned long pfn);
	void (*release_p4d)(unsigned long pfn);
	void (*set_pte)(u64* ptep, u64 pte);
	void (*set_pmd)(u64* pmdp, u64 pmd);
	u64 (*ptep_modify_prot_start)(vm_area_struct* vma, unsigned long addr, u64* ptep);
	void (*ptep_modify_prot_commit)(vm_area_struct* vma, unsigned long addr, u64* ptep, u64 pte);
	u64 (*pte_val)(u64 pte);
	u64 (*make_pte)(u64 pte);
	u64 (*pgd_val)(u64 pgd);
	u64 (*make_pgd)(u64 pgd);
	void (*set_pud)(u64* pudp, u64 pud);
	u64 (*pmd_val)(u64 pmd);
	u64 (*make_pmd)(u64 pmd);
	u64 (*pud_val)(u64 pud);
	u64 (*make_pud)(u64 pud);
	void (*set_p4d)(u64* p4dp, u64 p4d);
	void (*lazy_mode_enter)();
	void (*lazy_mode_leave)();
	void (*lazy_mode_flush)();
	void (*set_fixmap)(unsigned int idx, u64 phys, u64 flags);
};

struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(void* lock, u32 value);
	void (*queued_spin_unlock)(void* lock);
	void (*wait)(u8* ptr, u8 value);
	void (*kick)(int cpu);
	bool (*vcpu_is_preempted)(long cpu);
};

struct paravirt_patch_template {
	pv_cpu_ops cpu;
	pv_irq_ops irq;
	pv_mmu_ops mmu;
	pv_lock_ops lock;
};

struct pv_info_t {
	u16 extra_user_64bit_cs;
	const char* name;
};

extern paravirt_patch_template pv_ops;
extern pv_info_t pv_info;
extern bool virt_spinlock_key;
// The scheduler clock and steal clock, retargetable by guest layers.
extern u64 (*pv_sched_clock)();
extern u64 (*pv_steal_clock)(int cpu);

bool pv_unlock_is_native();
bool pv_preempted_is_native();
void pv_feature_flags_set();
void pv_spinlock_key_init();
void pv_sched_clock_set(u64 (*func)());
void pv_banner_print();

// The native primitives (also used directly where no guest may step in).
unsigned long native_save_fl();
void native_halt_safe();
// VERW before a halt when the idle mitigation wants CPU buffers cleared.
void cpu_buffers_clear_idle();
unsigned long native_debugreg_read(int reg);
void native_debugreg_write(int reg, unsigned long value);

} // namespace tarvo
