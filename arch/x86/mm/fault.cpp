// The page-fault handler. Kernel mappings are never filled in lazily: a
// fault on a kernel address is stale (retried), repaired by an
// exception-table entry, or an oops. No user address space exists yet, so
// every fault on a user address ends the same way.
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/dumpstack.h>
#include <asm/cpu_setup.h>
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/percpu.h>
#include <asm/irqentry.h>
#include <asm/page_types.h>
#include <asm/paravirt.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/mm.h>
#include <tarvo/mm_area.h>
#include <tarvo/panic.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seams/mm.h>
#include <tarvo/seams/oom.h>
#include <tarvo/signal.h>
#include <tarvo/seams/vdso.h>

extern "C" char _stext[], _etext[];

namespace tarvo {

constexpr unsigned long MODULES_VADDR = 0xffffffffa0000000UL;
constexpr unsigned long MODULES_END = 0xffffffffff000000UL;
constexpr unsigned long X86_EFLAGS_AC = 1UL << 18;
constexpr u64 PTE_PFN_MASK = 0x000ffffffffff000ULL;
constexpr u64 PTE_NX = 1ULL << 63;
constexpr u64 PTE_USER = 0x4;
// A not-present entry with this bit is a protection-none mapping.
constexpr u64 PTE_PROTNONE = 0x100;
constexpr unsigned long X86_CR4_SMEP = 1UL << 20;

extern "C" char init_stack[];

// --- Page-table walks -------------------------------------------------------

// Reads one entry of a table given by physical address, without faulting.
static bool table_entry_read(u64 table_phys, unsigned int index, u64* entry)
{
	auto* p = reinterpret_cast<const u64*>(PAGE_OFFSET + (table_phys & PTE_PFN_MASK)) + index;
	return !copy_from_kernel_nofault(entry, p, sizeof(*entry));
}

static bool entry_allows(u64 entry, unsigned long error_code)
{
	if ((error_code & ERRCODE_WRITE) && !(entry & _PAGE_RW))
		return false;
	if ((error_code & ERRCODE_FETCH) && (entry & PTE_NX))
		return false;
	return true;
}

// A fault that the current tables already allow: a stale translation.
static int fault_was_stale_tlb(unsigned long error_code, unsigned long address)
{
	if (error_code != (ERRCODE_WRITE | ERRCODE_PROTECTION) && error_code != (ERRCODE_FETCH | ERRCODE_PROTECTION))
		return 0;
	u64 pgd, pud, pmd, pte;
	if (!table_entry_read(__read_cr3(), (address >> PGDIR_SHIFT) % PTRS_PER_TABLE, &pgd) || !(pgd & _PAGE_PRESENT))
		return 0;
	if (!table_entry_read(pgd, (address >> PUD_SHIFT) % PTRS_PER_TABLE, &pud) || !(pud & _PAGE_PRESENT))
		return 0;
	if (pud & _PAGE_PSE)
		return entry_allows(pud, error_code);
	if (!table_entry_read(pud, (address >> PMD_SHIFT) % PTRS_PER_TABLE, &pmd) || !(pmd & (_PAGE_PRESENT | _PAGE_PSE)))
		return 0;
	if (pmd & _PAGE_PSE)
		return entry_allows(pmd, error_code);
	if (!table_entry_read(pmd, (address >> PAGE_SHIFT) % PTRS_PER_TABLE, &pte) || !(pte & _PAGE_PRESENT))
		return 0;
	if (!entry_allows(pte, error_code))
		return 0;
	if (entry_allows(pmd, error_code))
		return 1;
	WARN_ONCE(true, "PMD has incorrect permission bits\n");
	return 0;
}

// The walk of the loaded tables for an address: the top-level entry, the
// entry the walk ended on (a leaf, or the first one not present), and
// whether an upper level forbids execution.
struct fault_walk {
	u64 top;
	u64 entry;
	bool nx_above;
};

// False when the top-level entry is not present or a table cannot be read.
// With `print`, each entry read is shown as the report's walk line, and an
// unreadable table as "BAD".
static bool fault_table_walk(unsigned long address, fault_walk* walk, bool print)
{
	static const char* const names[] = { "PUD", "PMD", "PTE" };
	static const unsigned int shifts[] = { PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };
	if (!table_entry_read(__read_cr3(), (address >> PGDIR_SHIFT) % PTRS_PER_TABLE, &walk->top)) {
		if (print)
			pr_info("BAD\n");
		return false;
	}
	if (print) {
		pr_info("PGD %lx ", walk->top);
		pr_cont("P4D %lx ", walk->top);
	}
	walk->entry = walk->top;
	walk->nx_above = false;
	bool found = walk->top & _PAGE_PRESENT;
	for (unsigned int level = 0; found && level < 3; level++) {
		walk->nx_above |= (walk->entry & PTE_NX) != 0;
		u64 next;
		if (!table_entry_read(walk->entry, (address >> shifts[level]) % PTRS_PER_TABLE, &next)) {
			if (print)
				pr_cont("BAD\n");
			return false;
		}
		walk->entry = next;
		if (print)
			pr_cont("%s %lx ", names[level], next);
		if (!(next & _PAGE_PRESENT) || (level < 2 && (next & _PAGE_PSE)))
			break;
	}
	if (print)
		pr_cont("\n");
	return found;
}

static void fault_print_walk(unsigned long address)
{
	fault_walk walk;
	(void)fault_table_walk(address, &walk, true);
}

// Why a kernel instruction fetch was refused: a page marked not
// executable, or user memory under supervisor-mode execution prevention.
static void fault_describe_fetch(unsigned long address)
{
	// Only the start-up thread runs, and it runs as root.
	constexpr int uid = 0;
	fault_walk walk;
	if (!fault_table_walk(address, &walk, false) || !(walk.entry & (_PAGE_PRESENT | PTE_PROTNONE)))
		return;
	if ((walk.entry & PTE_NX) || walk.nx_above)
		pr_crit("kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n", uid);
	else if ((walk.entry & _PAGE_PRESENT) && (walk.top & PTE_USER) && (__read_cr4() & X86_CR4_SMEP))
		pr_crit("unable to execute userspace code (SMEP?) (uid: %d)\n", uid);
}

// --- Processor errata (AMD family 0x0f) ---------------------------------------

static bool is_k8()
{
	return boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family == 0xf;
}

// Erratum 91: a prefetch instruction may fault; the fault is then ignored.
static bool fault_prefetch_erratum(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	if (!is_k8() || boot_cpu_data.model >= 0x40 || (error_code & ERRCODE_FETCH) || user_mode(regs))
		return false;
	u8 insn[15];
	if (copy_from_kernel_nofault(insn, reinterpret_cast<const void*>(regs->ip), sizeof(insn)))
		return false;
	for (unsigned int i = 0; i + 1 < sizeof(insn); i++) {
		u8 b = insn[i], hi = b >> 4, lo = b & 0xf;
		if ((hi == 2 || hi == 3) && (lo & 7) == 6)
			continue; // segment override
		if (hi == 4 || (b >= 0x64 && b <= 0x67) || b == 0xf0 || b == 0xf2 || b == 0xf3)
			continue; // REX (kernel frame), size, lock and repeat prefixes
		if (hi == 0)
			return b == 0x0f && (insn[i + 1] == 0x0d || insn[i + 1] == 0x18);
		return false;
	}
	return false;
}

// Erratum 93: a kernel jump to an address with the upper half cut off.
// Emulators that report a K8 have not the erratum; only real hardware (no
// hypervisor) gets the repair.
static bool fault_erratum_93(pt_regs* regs, unsigned long address)
{
	static bool noticed;
	if (!is_k8() || boot_cpu_has(X86_FEATURE_HYPERVISOR) || address != regs->ip || (address >> 32))
		return false;
	unsigned long fixed = address | 0xffffffff00000000UL;
	bool in_text = fixed >= reinterpret_cast<unsigned long>(_stext) && fixed <= reinterpret_cast<unsigned long>(_etext);
	bool in_modules = fixed >= MODULES_VADDR && fixed <= MODULES_END;
	if (!in_text && !in_modules)
		return false;
	if (!noticed) {
		noticed = true;
		pr_err("******* Your BIOS seems to not contain a fix for K8 errata #93\n"
		       "******* Working around it, but it may cause SEGVs or burn power.\n"
		       "******* Please consider a BIOS update.\n"
		       "******* Disabling USB legacy in the BIOS may also help.\n");
	}
	regs->ip = fixed;
	return true;
}

// --- Reports ----------------------------------------------------------------

static void descriptor_line(const char* name, u16 selector)
{
	desc_ptr gdt;
	asm volatile("sgdt %0" : "=m"(gdt));
	if (!selector) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	if ((selector & 0xfff8u) + 16u >= gdt.size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, selector);
		return;
	}
	u64 desc[2];
	if (copy_from_kernel_nofault(desc, reinterpret_cast<const void*>(gdt.address + (selector & 0xfff8)), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, selector);
		return;
	}
	unsigned long base = ((desc[0] >> 16) & 0xffffff) | ((desc[0] >> 32) & 0xff000000UL) | (desc[1] << 32);
	unsigned int limit = static_cast<unsigned int>((desc[0] & 0xffff) | ((desc[0] >> 32) & 0xf0000));
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, selector, base, limit);
}

static void fault_describe(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	if (error_code & ERRCODE_FETCH)
		fault_describe_fetch(address);
	if (address < PAGE_SIZE && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %px\n", reinterpret_cast<void*>(address));
	else
		pr_alert("BUG: unable to handle page fault for address: %px\n", reinterpret_cast<void*>(address));

	pr_alert("#PF: %s %s in %s mode\n", (error_code & ERRCODE_USER) ? "user" : "supervisor",
		 (error_code & ERRCODE_FETCH) ? "instruction fetch" : (error_code & ERRCODE_WRITE) ? "write access"
												 : "read access",
		 user_mode(regs) ? "user" : "kernel");
	const char* why = !(error_code & ERRCODE_PROTECTION) ? "not-present page"
			  : (error_code & ERRCODE_RESERVED)   ? "reserved bit violation"
			  : (error_code & ERRCODE_PKEY)       ? "protection keys violation"
			  : (error_code & ERRCODE_RMP)        ? "RMP violation"
							      : "permissions violation";
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code, why);

	if (!(error_code & ERRCODE_USER) && user_mode(regs)) {
		desc_ptr idt, gdt;
		asm volatile("sidt %0" : "=m"(idt));
		asm volatile("sgdt %0" : "=m"(gdt));
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", idt.address, idt.size, gdt.address,
			 gdt.size);
		u16 ldtr, tr;
		asm volatile("sldt %0" : "=r"(ldtr));
		asm volatile("str %0" : "=r"(tr));
		descriptor_line("LDTR", ldtr);
		descriptor_line("TR", tr);
	}
	fault_print_walk(address);
	// The walk may fault on the direct map itself: keep the register dump
	// showing this fault's address.
	pv_ops.mmu.write_cr2(address);
}

[[noreturn]] static void fault_kernel_die(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_lock_enter();
	fault_describe(regs, error_code, address);
	if (*reinterpret_cast<unsigned long*>(init_stack) != STACK_END_MAGIC)
		pr_emerg("Thread overran stack, or stack corrupted\n");
	int sig = 9; // SIGKILL
	oops_header_print("Oops", regs, static_cast<long>(error_code));
	if (die_report_body("Oops", regs, static_cast<long>(error_code)))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_lock_leave(flags, regs, sig);
	// Only a die notifier can stop the report, and there are none yet.
	panic("Fatal exception");
}

static void fault_kernel_recover(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));
	if (extable_apply_fixup(regs, X86_TRAP_PF, error_code, address))
		return;
	if (fault_prefetch_erratum(regs, error_code, address))
		return;
	fault_kernel_die(regs, error_code, address);
}

// The "segfault at" line, for signals the task will die of.
static void show_signal_msg(pt_regs* regs, unsigned long error_code, unsigned long address, task_struct* task)
{
	static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (!signal_is_unhandled(task, SIGSEGV))
		return;
	if (!__ratelimit(&rs))
		return;
	const char* lvl = task->pid > 1 ? KERN_INFO : KERN_EMERG;
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", lvl, task->command_name, task->pid, address,
	       reinterpret_cast<void*>(regs->ip), reinterpret_cast<void*>(regs->sp), error_code);
	if (print_area_of_address)
		print_area_of_address(" in ", regs->ip);
	unsigned int cpu = smp_processor_id();
	const x86_cpu_info* c = &per_cpu(cpu_info, cpu);
	pr_cont(" likely on CPU %u (core %u, socket %u)\n", cpu, c->topo.core_id, c->topo.pkg_id);
	code_bytes_dump(regs, lvl);
}

// The fault record a signal handler reads, then the signal.
static void fault_signal(unsigned long error_code, unsigned long address, int sig, int code)
{
	task_struct* task = get_current();
	task->thread.fault_address = address;
	task->thread.trap_number = X86_TRAP_PF;
	task->thread.error_code = error_code | ERRCODE_USER;
	force_sig_fault_current(sig, code, address);
}

static void fault_reject(pt_regs* regs, unsigned long error_code, unsigned long address, int si_code)
{
	if (!user_mode(regs)) {
		fault_kernel_recover(regs, error_code, address);
		return;
	}
	// An implicit supervisor access on behalf of user code.
	if (!(error_code & ERRCODE_USER) )
		fault_kernel_die(regs, error_code, address);
	local_irq_enable();
	if (fault_prefetch_erratum(regs, error_code, address))
		return;
	if (fault_erratum_100(regs->cs, address))
		return;
	error_code = fault_error_sanitize(error_code, address);
	if (fixup_vdso_exception && fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	if (show_unhandled_signals)
		show_signal_msg(regs, error_code, address, get_current());
	fault_signal(error_code, address, SIGSEGV, si_code);
}

// Releases the address-space lock (or the area's own) first.
static void fault_reject_unlock(pt_regs* regs, unsigned long error_code, unsigned long address, mm_struct* mm,
				vm_area_struct* area)
{
	if (mm)
		mmap_read_unlock(mm);
	else
		area_read_unlock(area);
	fault_reject(regs, error_code, address, SEGV_ACCERR);
}

static void fault_corrupt_table(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_lock_enter();
	pr_alert("%s: Corrupted page table at address %lx\n", get_current()->command_name, address);
	fault_print_walk(address);
	oops_header_print("Bad pagetable", regs, static_cast<long>(error_code));
	int sig = die_report_body("Bad pagetable", regs, static_cast<long>(error_code)) ? 0 : 9;
	oops_lock_leave(flags, regs, sig);
}

// --- Entry ------------------------------------------------------------------

static void fault_kernel_address(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	WARN_ON_ONCE(error_code & ERRCODE_PKEY);
	if (fault_was_stale_tlb(error_code, address))
		return;
	// While the start-up page tables are live, the direct map is built on
	// demand, as the early handler did.
	if (!(error_code & ERRCODE_PROTECTION) && early_page_fault_map(address))
		return;
	fault_reject(regs, error_code, address, SEGV_MAPERR);
}

// The core gave up because a signal waits: the access is not retried.
static bool fault_signal_waiting(pt_regs* regs, vm_fault_t result)
{
	if (!(result & VM_FAULT_AGAIN))
		return false;
	task_struct* task = get_current();
	if (fatal_signal_pending(task))
		return true;
	return user_mode(regs) && signal_or_notify_pending(task);
}

// No memory for a user access. Without a killer to free memory for it,
// retrying would wait forever for memory nothing frees: the process ends
// instead. Only the first process, which cannot be killed, retries.
static void fault_out_of_memory()
{
	if (pagefault_out_of_memory) {
		pagefault_out_of_memory();
		return;
	}
	task_struct* t = get_current();
	if (fatal_signal_pending(t))
		return;
	if (t->sig.signal->flags & SG_UNKILLABLE) {
		static rate_limit_state retry_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
		if (__ratelimit(&retry_rs))
			pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
		return;
	}
	pr_err("Out of memory: Killed process %d (%s) UID:%u\n", t->tgid, t->command_name, current_real_cred()->uid);
	(void)group_send_signal(SIGKILL, SEND_PRIV, t, SCOPE_TGID);
}

static void fault_result_error(pt_regs* regs, unsigned long error_code, unsigned long address, vm_fault_t result)
{
	bool kernel = !user_mode(regs);
	if (kernel && fatal_signal_pending(get_current())) {
		fault_kernel_recover(regs, error_code, address);
	} else if (result & VM_FAULT_OOM) {
		if (kernel)
			fault_kernel_recover(regs, error_code, address);
		else
			fault_out_of_memory();
	} else if (result & (VM_FAULT_BUS_ERROR | VM_FAULT_POISONED | VM_FAULT_POISONED_HUGE)) {
		if (kernel) {
			fault_kernel_recover(regs, error_code, address);
			return;
		}
		if (fault_prefetch_erratum(regs, error_code, address))
			return;
		error_code = fault_error_sanitize(error_code, address);
		if (fixup_vdso_exception && fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
			return;
		fault_signal(error_code, address, SIGBUS, BUS_ADRERR);
	} else if (result & VM_FAULT_BAD_ACCESS) {
		fault_reject(regs, error_code, address, SEGV_MAPERR);
	} else {
		BUG(); // only the small-pages fallback is left, which the core never returns
	}
}

// The address-space part: the lock-free area lookup first, then the
// locked lookup with retries; the core resolves the fault.
static void fault_resolve(pt_regs* regs, unsigned long error_code, unsigned long address, mm_struct* mm)
{
	u32 flags = fault_core_flags(error_code, user_mode(regs));
	vm_fault_t result = 0;
	bool done = false;
	if (user_mode(regs)) {
		vm_area_struct* area = area_read_lock_by_addr(mm, address);
		if (area) {
			if (fault_access_denied(error_code, area_access_flags(area))) {
				fault_reject_unlock(regs, error_code, address, nullptr, area);
				return;
			}
			result = handle_mm_fault(area, address, flags | FAULTF_AREA_LOCK, regs);
			if (!(result & (VM_FAULT_AGAIN | VM_FAULT_UNLOCKED_DONE)))
				area_read_unlock(area);
			if (!(result & VM_FAULT_AGAIN)) {
				done = true;
			} else {
				if (result & VM_FAULT_DID_IO)
					flags |= FAULTF_SECOND_TRY;
				if (fault_signal_waiting(regs, result))
					return;
			}
		}
	}
	while (!done) {
		vm_area_struct* area = fault_lock_find_area(mm, address, regs);
		// A user task killed while it waited for the lock dies of that
		// signal on the way out: the access is neither retried nor a
		// segfault of its own.
		if (!area && user_mode(regs) && fatal_signal_pending(get_current()))
			return;
		if (!area) {
			fault_reject(regs, error_code, address, SEGV_MAPERR);
			return;
		}
		if (fault_access_denied(error_code, area_access_flags(area))) {
			fault_reject_unlock(regs, error_code, address, mm, area);
			return;
		}
		result = handle_mm_fault(area, address, flags, regs);
		if (fault_signal_waiting(regs, result)) {
			if (!user_mode(regs))
				fault_kernel_recover(regs, error_code, address);
			return;
		}
		if (result & VM_FAULT_UNLOCKED_DONE)
			return;
		if (result & VM_FAULT_AGAIN) {
			flags |= FAULTF_SECOND_TRY;
			continue;
		}
		mmap_read_unlock(mm);
		done = true;
	}
	if (result & VM_FAULT_ANY_ERROR)
		fault_result_error(regs, error_code, address, result);
}

static void fault_user_address(pt_regs* regs, unsigned long error_code, unsigned long address)
{
	if ((error_code & ERRCODE_FETCH) && !(error_code & ERRCODE_USER)) {
		if (!user_mode(regs) && fault_erratum_93(regs, address))
			return;
		fault_kernel_die(regs, error_code, address);
	}
	if (error_code & ERRCODE_RESERVED)
		fault_corrupt_table(regs, error_code, address);
	if (smap_in_force && !(error_code & ERRCODE_USER) && !(regs->flags & X86_EFLAGS_AC))
		fault_kernel_die(regs, error_code, address);
	mm_struct* mm = current_mm();
	if (preempt_count() || !mm) {
		fault_reject(regs, error_code, address, SEGV_MAPERR);
		return;
	}
	if (!(regs->flags & X86_EFLAGS_IF)) {
		WARN_ON_ONCE(1);
		fault_reject(regs, error_code, address, SEGV_MAPERR);
		return;
	}
	local_irq_enable();
	fault_resolve(regs, error_code, address, mm);
}

extern "C" void page_fault_entry(pt_regs* regs, unsigned long error_code)
{
	unsigned long address = pv_ops.mmu.read_cr2();
	irqentry_state state = irqentry_enter_state(regs);
	if (fault_is_kernel_address(address))
		fault_kernel_address(regs, error_code, address);
	else
		fault_user_address(regs, error_code, address);
	asm volatile("cli" : : : "memory");
	irqentry_exit_state(regs, state);
}

} // namespace tarvo
