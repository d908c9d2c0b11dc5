// Page-table isolation decisions that need no hardware: the `pti=` value
// and the mirroring of user-half top-level entries.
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
