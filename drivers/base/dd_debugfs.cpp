// "devices_deferred" in the debug file system root: the devices waiting
// for a probe retry, each with the reason its driver gave.
#include <tarvo/debugfs.h>
#include <tarvo/device.h>
#include <tarvo/fs/file.h>
#include <tarvo/init.h>
#include <tarvo/seq_file.h>

namespace tarvo {

static void emit_seq_line(void* ctx, const char* name, const char* reason)
{
	seq_printf(static_cast<seq_file*>(ctx), "%s\t%s", name, reason);
}

static int deferred_devs_show(seq_file* m, void*)
{
	deferred_devices_each(emit_seq_line, m);
	return 0;
}

static int deferred_devs_open(inode*, file* f) { return single_open(f, deferred_devs_show, nullptr); }

static constexpr file_operations deferred_devs_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = deferred_devs_open,
	.release = single_release,
};

static int __init deferred_devs_debugfs_init()
{
	(void)debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &deferred_devs_fops);
	return 0;
}
late_initcall(deferred_devs_debugfs_init);

} // namespace tarvo
