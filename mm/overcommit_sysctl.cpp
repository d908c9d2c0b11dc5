// The "vm" files of committed-memory accounting. The policy, ratio and
// KiB allowance go through the accounting's own text handlers, which keep
// the ratio and the KiB form exclusive and refresh the counter's batch.
#include <tarvo/init.h>
#include <tarvo/mman.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

// Adapts a whole-value text handler to the file interface: reads only
// from the start, the position advancing by what was handled.
template <int (*handler)(bool, char*, size_t*)>
int whole_value(const sysctl_table_entry*, int write, char* buffer, size_t* length, s64* pos)
{
	if (!write && *pos) {
		*length = 0;
		return 0;
	}
	int err = handler(write, buffer, length);
	if (!err)
		*pos += static_cast<s64>(*length);
	return err;
}

const sysctl_table_entry vm_overcommit_table[] = {
	{"overcommit_memory", &overcommit_memory, sizeof(int), 0644, whole_value<overcommit_policy_handler>},
	{"overcommit_ratio", &overcommit_ratio, sizeof(int), 0644, whole_value<overcommit_ratio_handler>},
	{"overcommit_kbytes", &overcommit_kbytes, sizeof(unsigned long), 0644, whole_value<overcommit_kbytes_handler>},
	{"user_reserve_kbytes", &user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
	{"admin_reserve_kbytes", &admin_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax},
};

int __init overcommit_sysctl_init()
{
	register_sysctl_init("vm", vm_overcommit_table);
	return 0;
}
subsys_initcall(overcommit_sysctl_init);

} // namespace

} // namespace tarvo
