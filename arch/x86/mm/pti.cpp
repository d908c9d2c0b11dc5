// Page-table isolation at boot: the decision, and the kernel side of the
// user top-level table (entry areas, each CPU's task-state page, the entry
// text). The entry code switches between the two tables.
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/pti.h>
#include <asm/set_memory.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/init.h>
#include <tarvo/page.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/printk.h>
#include <tarvo/seams/hypervisor.h>

extern "C" char _text[], _etext[], __end_rodata[], _end[], __entry_text_start[], __entry_text_end[];

namespace tarvo {

extern bool alternatives_patched;

namespace {

inline u64* table_of(pteval_t e) { return static_cast<u64*>(__va(e & PTE_PFN_MASK)); }
inline unsigned long addr_of(const void* p) { return reinterpret_cast<unsigned long>(p); }
constexpr unsigned int ENTRY_AREA_PGD = 508;

void pti_print(const char* reason) { pr_info("Kernel/User page tables isolation: %s\n", reason); }

int nopti_param(char*)
{
	isolation_mode = PTI_FORCE_OFF;
	return 0;
}
early_param("nopti", nopti_param);

int pti_param(char* value) { return pti_parse(value); }
early_param("pti", pti_param);

// A zeroed table installed in *entry when it is empty; false when none
// could be had.
bool table_present(u64* entry)
{
	if (!entry_none(*entry))
		return true;
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page) {
		WARN_ONCE(1, "pti: no page for a user table\n");
		return false;
	}
	*entry = __pa(page) | _KERNPG_TABLE;
	return true;
}

void clone_entry_text(bool late)
{
	pti_clone_middle_entries(addr_of(__entry_text_start), addr_of(__entry_text_end), late);
}

} // namespace

void pti_boot_decision()
{
	bool xen_pv = hypervisor_is_xen_pv && hypervisor_is_xen_pv();
	bool mitigations_off = cpu_mitigations_off();
	pti_decision d = pti_decide(isolation_mode, boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN), xen_pv, mitigations_off);
	isolation_mode = d.mode;
	if (d.message)
		pti_print(d.message);
	if (!d.enable)
		return;
	WARN_ON(alternatives_patched && !boot_cpu_has(X86_FEATURE_PTI));
	setup_force_cpu_cap(X86_FEATURE_PTI);
}

u64* pti_user_walk_middle(unsigned long address)
{
	if (address < PAGE_OFFSET) {
		WARN_ONCE(1, "attempt to walk user address\n");
		return nullptr;
	}
	u64* pgd = pti_user_copy(&init_top_pgt[pgd_index(address)]);
	if (!table_present(pgd))
		return nullptr;
	u64* pud = &table_of(*pgd)[pud_index(address)];
	if (entry_leaf(*pud)) {
		WARN_ON(1);
		return nullptr;
	}
	if (!table_present(pud))
		return nullptr;
	return &table_of(*pud)[pmd_index(address)];
}

void pti_clone_middle_entries(unsigned long start, unsigned long end, bool)
{
	for (unsigned long addr = start; addr < end && addr >= start;) {
		u64 kpgd = init_top_pgt[pgd_index(addr)];
		if (entry_none(kpgd)) {
			WARN_ON(1);
			return;
		}
		u64* kpud = &table_of(kpgd)[pud_index(addr)];
		if (entry_none(*kpud)) {
			WARN_ON_ONCE(addr & (PUD_SIZE - 1));
			addr = (addr + PUD_SIZE) & ~(PUD_SIZE - 1);
			continue;
		}
		u64* kpmd = &table_of(*kpud)[pmd_index(addr)];
		if (entry_none(*kpmd)) {
			WARN_ON_ONCE(addr & (PMD_SIZE - 1));
			addr = (addr + PMD_SIZE) & ~(PMD_SIZE - 1UL);
			continue;
		}
		u64* upmd = pti_user_walk_middle(addr);
		if (!upmd || !entry_present(*kpmd)) {
			WARN_ON(1);
			return;
		}
		if (boot_cpu_has(X86_FEATURE_PGE))
			*kpmd |= _PAGE_GLOBAL;
		*upmd = *kpmd;
		addr = (addr + PMD_SIZE) & ~(PMD_SIZE - 1UL);
	}
}

void pti_setup_user_tables()
{
	if (!pti_enabled())
		return;
	pti_print("enabled");
	*pti_user_copy(&init_top_pgt[ENTRY_AREA_PGD]) = init_top_pgt[ENTRY_AREA_PGD];

	// The system-call entry uses the task-state segment's stack slot as
	// scratch before it has switched tables.
	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask) {
		unsigned long va = addr_of(&per_cpu(cpu_tss_rw, cpu)) & ~(PAGE_SIZE - 1UL);
		phys_addr_t pa = percpu_ptr_to_phys(reinterpret_cast<void*>(va));
		u64* upmd = pti_user_walk_middle(va);
		if (!upmd) {
			WARN_ON(1);
			break;
		}
		if (entry_leaf(*upmd)) {
			WARN_ON_ONCE(1);
			break;
		}
		if (!table_present(upmd)) {
			WARN_ON(1);
			break;
		}
		u64* pte = &table_of(*upmd)[pte_index(va)];
		if (*pte & _PAGE_USER) {
			WARN_ONCE(1, "attempt to walk to user pte\n");
			break;
		}
		*pte = (pa & PTE_PFN_MASK) | (__PAGE_KERNEL & __default_kernel_pte_mask);
	}

	unsigned long text = addr_of(_text);
	unsigned long image_end = (addr_of(_end) + PMD_SIZE - 1) & ~(PMD_SIZE - 1UL);
	set_memory_clear_global(text, static_cast<int>((image_end - text) >> PAGE_SHIFT));
	clone_entry_text(false);
}

void pti_finish_after_boot()
{
	if (!pti_enabled())
		return;
	clone_entry_text(true);
	// Global kernel text would stay visible in the TLB while user code
	// runs; only worth it without PCID and when nobody insisted.
	bool k8 = boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family == 0xf;
	if (!pti_text_may_be_global(boot_cpu_has(X86_FEATURE_PCID), isolation_mode, k8))
		return;
	pti_clone_middle_entries(addr_of(_text), addr_of(__end_rodata), true);
	set_memory_set_global(addr_of(_text), static_cast<int>((addr_of(_etext) - addr_of(_text)) >> PAGE_SHIFT));
}

namespace {

int pti_user_tables_init()
{
	pti_setup_user_tables();
	return 0;
}
early_initcall(pti_user_tables_init);

int pti_after_boot()
{
	pti_finish_after_boot();
	return 0;
}
late_initcall(pti_after_boot);

} // namespace

} // namespace tarvo
