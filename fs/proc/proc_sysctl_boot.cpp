// "sysctl." boot parameters: after the initcalls each parameter named
// sysctl.<path> or sysctl/<path> (or one of a few old names) is written to
// its /proc/sys file through a private proc mount. A parameter that cannot
// be applied is logged and start-up goes on.
#include <tarvo/cmdline.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/init.h>
#include <tarvo/open.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/sysctl.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {

struct boot_alias {
	const char* parameter;
	const char* path;
};

const boot_alias sysctl_boot_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

const char* alias_path(const char* name)
{
	for (const boot_alias& a : sysctl_boot_aliases)
		if (!strcmp(a.parameter, name))
			return a.path;
	return nullptr;
}

// The sysctl path a parameter names, or null when it is not one.
const char* sysctl_path_of(const char* param)
{
	if (!strncmp(param, "sysctl", 6)) {
		if (param[6] == '.' || param[6] == '/')
			return param + 7;
		return nullptr;
	}
	return alias_path(param);
}

mount_view* private_proc_mount()
{
	file_system_type* proc = get_fs_type("proc");
	if (!proc) {
		pr_err("Failed to find procfs to set sysctl from command line\n");
		return nullptr;
	}
	mount_view* m = kern_mount(proc);
	fs_type_put(proc);
	if (IS_ERR(m)) {
		pr_err("Failed to mount procfs to set sysctl from command line\n");
		return nullptr;
	}
	return m;
}

void write_sysctl_file(mount_view* proc, const char* name, const char* value)
{
	char* file_name = kasprintf(GFP_KERNEL, "sys/%s", name);
	if (!file_name)
		panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", name);
	for (char* p = file_name; *p; p++)
		if (*p == '.')
			*p = '/';
	path root = {proc, proc->mv_root};
	file* f = file_open_root(&root, file_name, O_WRONLY, 0);
	kfree(file_name);
	if (IS_ERR(f)) {
		long err = PTR_ERR(f);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", name, value);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", name, value);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", f, name, value);
		return;
	}
	int length = static_cast<int>(strlen(value));
	s64 pos = 0;
	ssize_t written = kernel_write(f, value, static_cast<size_t>(length), &pos);
	if (written == -EINVAL)
		pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", name, value);
	else if (written < 0)
		pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(written), name, value);
	else if (written != length)
		pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", written,
		       length, name, name, value);
	int err = filp_close(f, nullptr);
	if (err)
		pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), name, value);
}

} // namespace

bool sysctl_boot_alias_known(const char* name) { return alias_path(name) != nullptr; }

void do_sysctl_args()
{
	char* line = kstrdup(saved_command_line, GFP_KERNEL);
	if (!line)
		panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
	mount_view* proc = nullptr;
	bool mount_tried = false;
	for (char* rest = line; *rest;) {
		char* param;
		char* value;
		rest = next_arg(rest, &param, &value);
		const char* name = sysctl_path_of(param);
		if (!name || !value || !*value)
			continue;
		if (!mount_tried) {
			mount_tried = true;
			proc = private_proc_mount();
		}
		if (proc)
			write_sysctl_file(proc, name, value);
	}
	if (proc)
		kern_unmount(proc);
	kfree(line);
}

} // namespace tarvo
