// Page-table isolation: a second, user top-level table beside each kernel
// one (the next page) that maps the user half and only the kernel pages
// the entry and exit code needs.
#pragma once

#include <asm/pgtable.h>
#include <asm/cpu_bugs.h>

namespace tarvo {


enum pti_mode : u8 { PTI_AUTO = 0, PTI_FORCE_OFF = 1, PTI_FORCE_ON = 2 };
extern pti_mode isolation_mode;
// The `pti=` value: "off", "on", "auto"; -EINVAL otherwise.
int pti_parse(const char* value);

// The boot decision from the mode and what is known of the machine:
// whether to turn isolation on, the mode it leaves, and the reason to log
// (null: nothing).
struct pti_decision {
	bool enable;
	pti_mode mode;
	const char* message;
};
pti_decision pti_decide(pti_mode mode, bool flaw, bool xen_pv, bool mitigations_off);

// Whether the kernel text may go back to global pages once boot is done:
// not with process-context identifiers (nothing to gain), not when the mode
// was forced, not on the K8 family.
bool pti_text_may_be_global(bool pcid, pti_mode mode, bool k8);

inline bool pti_enabled() { return boot_cpu_has(X86_FEATURE_PTI); }

// The user copy of a top-level entry: 4096 bytes after the kernel copy.
inline u64* pti_user_copy(u64* entry)
{
	return reinterpret_cast<u64*>(reinterpret_cast<unsigned long>(entry) | PAGE_SIZE);
}
// Mirrors a user-half top-level entry into the user table and returns the
// value for the kernel copy (never executable for user entries).
pteval_t pti_set_user_top_entry(u64* entry, pteval_t value);

void pti_boot_decision();
void pti_setup_user_tables();
void pti_finish_after_boot();
u64* pti_user_walk_middle(unsigned long address);
void pti_clone_middle_entries(unsigned long start, unsigned long end, bool late);

} // namespace tarvo
