// Root device mounting, as far as this system has root devices: the root
// parameters, and the mount step pid 1 takes when the initial RAM file
// system holds no usable program. There is no block layer yet, so a root
// named by a block device cannot be found and the step ends in the
// "Unable to mount root fs" panic; network roots are refused at once
// rather than left for a later, misleading "No working init found".
#include <tarvo/initramfs.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/sysctl.h>
#include <tarvo/timer.h>

namespace tarvo {

namespace {

constexpr u32 ROOT_BY_NAME = 253, ROOT_CIFS = 254, ROOT_NFS = 255;
constexpr u32 ROOT_RAM0 = (1u << 20) | 0;
constexpr unsigned long MS_RDONLY = 1, MS_SILENT = 0x8000;

char root_spec[64];
unsigned long root_mnt_flags = MS_RDONLY | MS_SILENT;
const char* root_fs_list;
const char* root_mnt_options;
int root_delay_sec;
int root_wait_ms;
// The resolved root device (major << 20 | minor), 0 while unknown; shown
// as kernel.real-root-dev.
int root_devnum;

const sysctl_table_entry root_dev_table[] = {
	{"real-root-dev", &root_devnum, sizeof(int), 0644, proc_dointvec},
};

int __init root_dev_sysctl_init()
{
	register_sysctl_init("kernel", root_dev_table);
	return 0;
}
late_initcall(root_dev_sysctl_init);

int __init root_dev_setup(char* str)
{
	(void)strscpy(root_spec, str, sizeof(root_spec));
	return 1;
}
__setup("root=", root_dev_setup);

int __init rootwait_setup(char* str)
{
	if (*str)
		return 0;
	root_wait_ms = -1;
	return 1;
}
__setup("rootwait", rootwait_setup);

int __init rootwait_timeout_setup(char* str)
{
	int sec;
	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		root_wait_ms = -1;
	} else if (sec > 0x7fffffff / 1000) {
		pr_warn("ignoring excessive rootwait value\n");
		root_wait_ms = -1;
	} else {
		root_wait_ms = sec * 1000;
	}
	return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

int __init root_delay_setup(char* str)
{
	root_delay_sec = static_cast<int>(simple_strtoul(str, nullptr, 0));
	return 1;
}
__setup("rootdelay=", root_delay_setup);

int __init fs_names_setup(char* str)
{
	root_fs_list = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

int __init root_data_setup(char* str)
{
	root_mnt_options = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

int __init readonly_setup(char* str)
{
	if (*str)
		return 0;
	root_mnt_flags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly_setup);

int __init readwrite_setup(char* str)
{
	if (*str)
		return 0;
	root_mnt_flags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite_setup);

int __init load_ramdisk_setup(char*)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
__setup("load_ramdisk=", load_ramdisk_setup);

u32 resolve_root(const char* spec)
{
	if (!strncmp(spec, "fit", 3) || !strncmp(spec, "mtd", 3) || !strncmp(spec, "ubi", 3))
		return ROOT_BY_NAME;
	if (!strcmp(spec, "/dev/nfs"))
		return ROOT_NFS;
	if (!strcmp(spec, "/dev/cifs"))
		return ROOT_CIFS;
	if (!strcmp(spec, "/dev/ram"))
		return ROOT_RAM0;
	// Block devices are looked up by the block layer, which this system
	// does not have yet.
	return 0;
}

} // namespace

void prepare_root_mount()
{
	if (root_delay_sec) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay_sec);
		msleep(static_cast<unsigned int>(root_delay_sec) * 1000);
	}
	u32 devnum = root_spec[0] ? resolve_root(root_spec) : 0;
	root_devnum = static_cast<int>(devnum);
	if (devnum == ROOT_NFS || devnum == ROOT_CIFS)
		panic("VFS: Unable to mount root fs on %s: no network root support", root_spec);
	char b[32];
	snprintf(b, sizeof(b), "unknown-block(%u,%u)", devnum >> 20, devnum & 0xfffff);
	const char* pretty = devnum == ROOT_BY_NAME ? root_spec : (root_spec[0] ? root_spec : "/dev/root");
	// No file system type that mounts a block device is registered, and
	// no name-mounted type either: every candidate list is empty.
	pr_err("List of all partitions:\n");
	pr_err("No filesystem could mount root, tried: ");
	pr_cont("\n");
	panic("VFS: Unable to mount root fs on \"%s\" or %s", pretty, b);
}

} // namespace tarvo
