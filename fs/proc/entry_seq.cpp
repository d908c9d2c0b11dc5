// Ready-made entry operations: files read through a sequential iterator
// or a single show routine, written whole through the entry's handler.
#include <tarvo/seq_file.h>

#include "internal.h"

namespace tarvo {

namespace {

int proc_seqfile_open(inode* i, file* f)
{
	proc_dir_entry* e = PDE(i);
	if (e->seq_private_size)
		return seq_open_private(f, e->seq_ops, int(e->seq_private_size));
	return seq_open(f, e->seq_ops);
}

int proc_seqfile_release(inode* i, file* f)
{
	if (PDE(i)->seq_private_size)
		return seq_release_private(i, f);
	return seq_release(i, f);
}

int proc_singlefile_open(inode* i, file* f)
{
	proc_dir_entry* e = PDE(i);
	return single_open(f, e->show, e->data);
}

} // namespace

const proc_entry_ops proc_seq_entry_ops = {
	.open = proc_seqfile_open,
	.read_iter = seq_read_iter,
	.write = proc_whole_write,
	.llseek = seq_lseek,
	.release = proc_seqfile_release,
};

const proc_entry_ops proc_single_entry_ops = {
	.open = proc_singlefile_open,
	.read_iter = seq_read_iter,
	.write = proc_whole_write,
	.llseek = seq_lseek,
	.release = single_release,
};

} // namespace tarvo
