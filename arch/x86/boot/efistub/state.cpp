// The stub's state and the firmware's configuration tables.
#include "stub.h"

namespace tarvo::efi {

stub_state stub;

void* find_config_table(const efi_guid& guid)
{
	for (u64 i = 0; i < stub.systab->nr_tables; i++) {
		if (guid_equal(stub.systab->tables[i].guid, guid))
			return to_ptr<void>(stub.systab->tables[i].table);
	}
	return nullptr;
}

} // namespace tarvo::efi
