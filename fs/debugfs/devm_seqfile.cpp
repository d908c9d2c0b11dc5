// Read-only debug files whose text a device's own show routine writes;
// the record naming routine and device lives in the device's managed
// memory and goes with the device.
#include <tarvo/debugfs.h>

#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/seq_file.h>

namespace tarvo {

namespace {

struct devm_seq_entry {
	int (*show)(seq_file* m, void* data);
	device* dev;
};

// The show routine finds the device as the sequential file's private data.
int devm_seq_open(inode* i, file* f)
{
	auto* entry = static_cast<devm_seq_entry*>(i->private_data);
	return single_open(f, entry->show, entry->dev);
}

const file_operations devm_seq_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = devm_seq_open,
	.release = single_release,
};

} // namespace

void debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent, int (*show)(seq_file* m, void* data))
{
	if (IS_ERR(parent))
		return;
	auto* entry = static_cast<devm_seq_entry*>(devm_kzalloc(dev, sizeof(devm_seq_entry), GFP_KERNEL));
	if (!entry)
		return;
	entry->show = show;
	entry->dev = dev;
	(void)debugfs_create_file(name, 0444, parent, entry, &devm_seq_fops);
}

} // namespace tarvo
