// Page-table isolation decisions that need no hardware: the `pti=` value,
// whether to turn isolation on, and the mirroring of user-half top-level
// entries.
#include <asm/pti.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

pti_mode isolation_mode = PTI_AUTO;

int pti_parse(const char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "off"))
		isolation_mode = PTI_FORCE_OFF;
	else if (!strcmp(value, "on"))
		isolation_mode = PTI_FORCE_ON;
	else if (!strcmp(value, "auto"))
		isolation_mode = PTI_AUTO;
	else
		return -EINVAL;
	return 0;
}

pti_decision pti_decide(pti_mode mode, bool flaw, bool xen_pv, bool mitigations_off)
{
	if (xen_pv)
		return { false, PTI_FORCE_OFF, flaw ? "disabled on XEN PV." : nullptr };
	if (mitigations_off)
		mode = PTI_FORCE_OFF;
	switch (mode) {
	case PTI_FORCE_OFF:
		return { false, mode, flaw ? "disabled on command line." : nullptr };
	case PTI_FORCE_ON:
		return { true, mode, flaw ? nullptr : "force enabled on command line." };
	case PTI_AUTO:
		break;
	}
	return { flaw, mode, nullptr };
}

bool pti_text_may_be_global(bool pcid, pti_mode mode, bool k8) { return !pcid && mode == PTI_AUTO && !k8; }

pteval_t pti_set_user_top_entry(u64* entry, pteval_t value)
{
	if ((reinterpret_cast<unsigned long>(entry) & (PAGE_SIZE - 1)) >= PAGE_SIZE / 2 || (value & _PAGE_SOFTW_NOMIRROR))
		return value;
	*pti_user_copy(entry) = value;
	if ((value & (_PAGE_PRESENT | _PAGE_USER)) == (_PAGE_PRESENT | _PAGE_USER) && (__supported_pte_mask & _PAGE_NX))
		return value | _PAGE_NX;
	return value;
}

} // namespace tarvo
