// The bug table: what a bug trap means, and the report it produces.
#include <asm/traps.h>
#include <tarvo/bug.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>

namespace tarvo {

extern "C" bug_record __start___bug_table[], __stop___bug_table[];

namespace {

bool holds_trap(unsigned long addr) { return is_valid_bugaddr(addr); }

u16 entry_flags(const bug_record* bug) { return __atomic_load_n(&bug->flags, __ATOMIC_RELAXED); }

bug_trap_type report_entry(const bug_record* bug, unsigned long addr, pt_regs* regs)
{
	bug_record* entry = const_cast<bug_record*>(bug);
	u16 flags = entry_flags(bug);
	bool warning = flags & BUGFLAG_WARNING;
	if (warning && (flags & BUGFLAG_ONCE)) {
		if (flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		// Two CPUs hitting it together may both report it.
		__atomic_store_n(&entry->flags, static_cast<u16>(flags | BUGFLAG_DONE), __ATOMIC_RELAXED);
	}
	if (!(flags & BUGFLAG_NO_CUT_HERE))
		printk("------------[ cut here ]------------\n");
	if (warning) {
		report_warning(nullptr, 0, reinterpret_cast<void*>(addr), flags >> 8, regs, nullptr, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}
	pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", reinterpret_cast<void*>(addr));
	return BUG_TRAP_TYPE_BUG;
}

} // namespace

const bug_record* find_bug_entry(unsigned long addr)
{
	// Loadable modules, with tables of their own, are not built yet.
	for (const bug_record* bug = __start___bug_table; bug < __stop___bug_table; bug++) {
		if (bug_addr(bug) == addr)
			return bug;
	}
	return nullptr;
}

bug_trap_type report_bug(unsigned long addr, pt_regs* regs)
{
	if (!holds_trap(addr))
		return BUG_TRAP_TYPE_NONE;
	const bug_record* bug = find_bug_entry(addr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;
	return report_entry(bug, addr, regs);
}

void bug_clear_once()
{
	for (bug_record* bug = __start___bug_table; bug < __stop___bug_table; bug++)
		__atomic_fetch_and(&bug->flags, static_cast<u16>(~BUGFLAG_DONE), __ATOMIC_RELAXED);
}

} // namespace tarvo
