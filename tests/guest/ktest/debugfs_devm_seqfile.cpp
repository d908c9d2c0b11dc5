// A device's sequential debug file: its show routine gets the device and
// its text is what a reader sees; the file is read-only.
#include <tarvo/debugfs.h>
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/mount.h>
#include <tarvo/seq_file.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

int show_device(seq_file* m, void*)
{
	auto* dev = static_cast<device*>(m->sf_private);
	seq_printf(m, "device %s\n", dev_name(dev));
	return 0;
}

} // namespace

KTEST(debugfs_devm_seqfile)
{
	mount_view* m = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	device* dev = root_device_register("ktseqdev");
	KEXPECT(!IS_ERR_OR_NULL(dev));
	dentry* dir = debugfs_create_dir("ktseq", nullptr);
	debugfs_create_devm_seqfile(dev, "state", dir, show_device);
	debugfs_create_devm_seqfile(dev, "nowhere", static_cast<dentry*>(ERR_PTR(-ENOMEM)), show_device);

	static char text[64];
	KEXPECT(read_text_in(m, "ktseq/state", text, sizeof(text)) > 0 && !strcmp(text, "device ktseqdev\n"));
	dentry* d = debugfs_lookup("state", dir);
	KEXPECT(d && (d->d_node->mode & 0777) == 0444);
	if (d)
		dput(d);
	debugfs_remove(dir);
	KEXPECT(read_text_in(m, "ktseq/state", text, sizeof(text)) == -ENOENT);
	root_device_unregister(dev);
	kern_unmount(m);
	pr_info("debugfs: device sequential file as expected\n");
}
