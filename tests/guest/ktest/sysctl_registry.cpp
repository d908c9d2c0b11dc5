// The sysctl registry's refusals: faulty tables with one message per
// fault, duplicate names, tables below a permanently empty directory; and
// a name that comes back after its table is unregistered.
#include <tarvo/sysctl.h>

#include "ktest.h"

using namespace tarvo;

namespace {

int value;
u8 small;
const unsigned int too_large = 256;

// No data, a byte handler with a word's size, a bound over 255, a bad mode,
// no handler and no name: six faults, each logged.
const sysctl_table_entry faulty[] = {
	{"no_data", nullptr, sizeof(int), 0644, proc_dointvec},
	{"wide_byte", &small, 4, 0644, proc_dou8vec_minmax},
	{"big_bound", &small, 1, 0644, proc_dou8vec_minmax, nullptr, nullptr, &too_large},
	{"exec_mode", &value, sizeof(int), 0755, proc_dointvec},
	{"no_handler", &value, sizeof(int), 0644, nullptr},
	{nullptr, &value, sizeof(int), 0644, proc_dointvec},
};

const sysctl_table_entry one[] = {
	{"x", &value, sizeof(int), 0644, proc_dointvec},
};

} // namespace

KTEST(sysctl_registry_refusals)
{
	KEXPECT(!register_sysctl("ktest_sysctl", faulty));

	sysctl_header* first = register_sysctl("ktest_sysctl/a/b", one);
	KEXPECT(first);
	KEXPECT(!register_sysctl("ktest_sysctl/a/b", one));
	// The name is free again once its table is gone.
	unregister_sysctl_table(first);
	first = register_sysctl("ktest_sysctl/a/b", one);
	KEXPECT(first);
	unregister_sysctl_table(first);

	// A file (f/x) where a directory is wanted.
	sysctl_header* file = register_sysctl("ktest_sysctl/f", one);
	KEXPECT(file);
	KEXPECT(!register_sysctl("ktest_sysctl/f/x", one));
	unregister_sysctl_table(file);

	sysctl_header* empty = register_sysctl_mount_point("ktest_sysctl/empty");
	KEXPECT(empty);
	KEXPECT(!register_sysctl("ktest_sysctl/empty", one));
	KEXPECT(!register_sysctl("ktest_sysctl/empty/below", one));
	unregister_sysctl_table(empty);
	unregister_sysctl_table(nullptr);
}
