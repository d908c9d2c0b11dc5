// /sys/kernel: the files that describe the running kernel's event
// numbering and name the program started for each kernel-object event.
#include <tarvo/errno.h>
#include <tarvo/kobject.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

namespace tarvo {

namespace {

ssize_t uevent_seqnum_show(kobject*, kobj_attribute*, char* buf)
{
	return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum_current()));
}

ssize_t uevent_helper_show(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%s\n", uevent_helper); }

// The text with one trailing line feed dropped; too long for the path
// buffer (with its terminator) gives -ENOENT.
ssize_t uevent_helper_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
	if (count + 1 > UEVENT_HELPER_PATH_LEN)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return static_cast<ssize_t>(count);
}

kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};

sysfs_attr* kernel_attrs[] = {&uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};
const sysfs_attr_group kernel_attr_group = {.name = nullptr, .attrs = kernel_attrs};

} // namespace

void ksysfs_init(kobject* kernel_dir)
{
	if (!kernel_dir || sysfs_create_group(kernel_dir, &kernel_attr_group))
		pr_err("ksysfs: could not create /sys/kernel files\n");
}

} // namespace tarvo
