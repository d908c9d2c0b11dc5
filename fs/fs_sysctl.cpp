// The "fs" files of the VFS core: the open-file limits, the file, inode and
// dentry counts, the ids shown for unstorable owners, and the protections
// of links, FIFOs and regular files in sticky directories.
#include <tarvo/fdtable.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/file.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/init.h>
#include <tarvo/namei.h>
#include <tarvo/sysctl.h>

namespace tarvo {

int fs_overflowuid = 65534;
int fs_overflowgid = 65534;

namespace {

// Descriptor tables grow in whole words and their size must stay an int.
const unsigned int nr_open_min = 64;
const unsigned int nr_open_max = 0x7fffffc0;
const unsigned long max_files_min = 0;
const unsigned long max_files_max = 0x7fffffffffffffffUL; // the open-file counter is a signed 64-bit count
const int overflow_id_max = 65535;

// The counts are summed only when their file is read; a reader formats the
// snapshot it just took (two readers at once may see each other's).
unsigned long inode_counts[7];
unsigned long dentry_counts[6];

int file_nr_show(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	files_stat_refresh();
	return proc_doulongvec_minmax(e, write, buffer, length, pos);
}

// "inode-nr" shows the first two of the seven "inode-state" numbers.
int inode_counts_show(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	long now[7];
	inode_state_refresh(now);
	for (int k = 0; k < 7; k++)
		inode_counts[k] = static_cast<unsigned long>(now[k]);
	return proc_doulongvec_minmax(e, write, buffer, length, pos);
}

int dentry_state_show(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	dentry_state_record now;
	dentry_state_refresh(&now);
	const long fields[6] = {now.nr_dentry, now.nr_unused, now.age_limit, now.want_pages, now.nr_negative, now.dummy};
	for (int k = 0; k < 6; k++)
		dentry_counts[k] = static_cast<unsigned long>(fields[k]);
	return proc_doulongvec_minmax(e, write, buffer, length, pos);
}

const sysctl_table_entry fs_table[] = {
	{"file-nr", &files_stat, sizeof(files_stat), 0444, file_nr_show, nullptr, nullptr, nullptr},
	{"inode-nr", inode_counts, 2 * sizeof(unsigned long), 0444, inode_counts_show, nullptr, nullptr, nullptr},
	{"inode-state", inode_counts, sizeof(inode_counts), 0444, inode_counts_show, nullptr, nullptr, nullptr},
	{"dentry-state", dentry_counts, sizeof(dentry_counts), 0444, dentry_state_show, nullptr, nullptr, nullptr},
	{"file-max", &files_stat.max_files, sizeof(unsigned long), 0644, proc_doulongvec_minmax, nullptr,
	 &max_files_min, &max_files_max},
	{"nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr, &nr_open_min,
	 &nr_open_max},
	{"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_TWO},
	{"protected_regular", &sysctl_protected_regular, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"overflowuid", &fs_overflowuid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, &overflow_id_max},
	{"overflowgid", &fs_overflowgid, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, &overflow_id_max},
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
