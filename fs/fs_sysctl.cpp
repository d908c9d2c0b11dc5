// The "fs" files of the VFS core: the open-file limits and the protections
// of links, FIFOs and regular files in sticky directories.
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/mount.h>
#include <tarvo/init.h>
#include <tarvo/namei.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

// Descriptor tables grow in whole words and their size must stay an int.
const unsigned int nr_open_min = 64;
const unsigned int nr_open_max = 0x7fffffc0;
const unsigned long max_files_min = 0;

const sysctl_table_entry fs_table[] = {
	{"file-max", &files_stat.max_files, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
	 &max_files_min},
	{"nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr, &nr_open_min,
	 &nr_open_max},
	{"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0600, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0600, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
	{"protected_regular", &sysctl_protected_regular, sizeof(int), 0600, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"mount-max", &mount_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ONE},
};

int __init fs_sysctl_init()
{
	register_sysctl_init("fs", fs_table);
	return 0;
}
fs_initcall(fs_sysctl_init);

} // namespace

} // namespace tarvo
