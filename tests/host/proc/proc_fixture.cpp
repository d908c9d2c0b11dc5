#include "proc_fixture.h"

#include <tarvo/radix-tree.h>

namespace tarvo {
// The inode and dentry operations live with the VFS half of proc, which
// these tests do not link; entries only carry pointers to them.
const inode_operations proc_dir_inode_ops = {};
const file_operations proc_dir_file_ops = {};
const inode_operations proc_file_inode_ops = {};
const dentry_operations proc_misc_dentry_ops = {};
const dentry_operations proc_always_dentry_ops = {};
// Sequential files are the sequential-file layer's; here they only write.
const proc_entry_ops proc_seq_entry_ops = {.write = proc_whole_write};
const proc_entry_ops proc_single_entry_ops = {.write = proc_whole_write};
} // namespace tarvo

namespace proc_test {

using namespace tarvo;

void ProcTree::SetUp()
{
	static bool started = (radix_tree_cache_init(), proc_entry_tree_start(), true);
	(void)started;
}

int open_file::open(proc_dir_entry* e)
{
	pi.entry = e;
	pi.vfs_inode.private_data = e->data;
	f.f_node = &pi.vfs_inode;
	f.f_open_mode = FM_READ | FM_WRITE | FM_SEEK;
	fops = (e->entry_flags & PDE_HAS_READ_ITER) ? &proc_iter_file_ops : &proc_plain_file_ops;
	return fops->open(&pi.vfs_inode, &f);
}

int open_file::close() { return fops->release(&pi.vfs_inode, &f); }

} // namespace proc_test
