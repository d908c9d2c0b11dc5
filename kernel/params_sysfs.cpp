// The built-in parameters under /sys/module: one directory per area (the
// text before the first dot of a parameter's name, "kernel" without one)
// with a "parameters" directory holding one file per parameter that has a
// sysfs mode. Reads and writes go through the parameter's operations under
// one mutex.
#include <tarvo/entry_of.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kobject.h>
#include <tarvo/minmax.h>
#include <tarvo/moduleparam.h>
#include <tarvo/mutex.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

namespace tarvo {

namespace {

constexpr size_t AREA_NAME_MAX = 55;

kset* module_kset;

struct param_attribute {
	kobj_attribute attr;
	const module_param_record* param;
};

const module_param_record* param_of(kobj_attribute* attr)
{
	return entry_of(attr, param_attribute, attr)->param;
}

ssize_t param_attr_show(kobject*, kobj_attribute* attr, char* buf)
{
	const module_param_record* p = param_of(attr);
	if (!p->ops->get)
		return -EPERM;
	kernel_param_lock(p->owner);
	int n = p->ops->get(buf, p);
	kernel_param_unlock(p->owner);
	return n;
}

ssize_t param_attr_store(kobject*, kobj_attribute* attr, const char* buf, size_t count)
{
	const module_param_record* p = param_of(attr);
	if (!p->ops->set)
		return -EPERM;
	kernel_param_lock(p->owner);
	param_check_unsafe(p);
	int err = p->ops->set(buf, p);
	kernel_param_unlock(p->owner);
	return err ? err : static_cast<ssize_t>(count);
}

// The name of a parameter's area, and where its own name starts.
const char* split_area(const char* name, char* area)
{
	const char* dot = strchr(name, '.');
	if (!dot) {
		(void)strscpy(area, "kernel", AREA_NAME_MAX + 1);
		return name;
	}
	size_t len = min(static_cast<size_t>(dot - name), AREA_NAME_MAX);
	memcpy(area, name, len);
	area[len] = '\0';
	return dot + 1;
}

// An area's directory and its "parameters" directory; never released.
struct area_record {
	area_record* next;
	kobject* parameters;
	char name[AREA_NAME_MAX + 1];
};

area_record* areas;

// The "parameters" directory of an area, made on first use.
kobject* parameters_dir(const char* area)
{
	for (area_record* a = areas; a; a = a->next)
		if (!strcmp(a->name, area))
			return a->parameters;
	auto* a = static_cast<area_record*>(kzalloc(sizeof(area_record), GFP_KERNEL));
	if (!a)
		return nullptr;
	(void)strscpy(a->name, area, sizeof(a->name));
	kobject* obj = kobject_create_and_add(a->name, kset_to_kobject(module_kset));
	a->parameters = obj ? kobject_create_and_add("parameters", obj) : nullptr;
	if (!a->parameters) {
		if (obj)
			kobject_put(obj);
		kfree(a);
		return nullptr;
	}
	a->next = areas;
	areas = a;
	return a->parameters;
}

void add_param_file(const module_param_record* p)
{
	char area[AREA_NAME_MAX + 1];
	const char* name = split_area(p->name, area);
	kobject* dir = parameters_dir(area);
	auto* pa = static_cast<param_attribute*>(kzalloc(sizeof(param_attribute), GFP_KERNEL));
	int err = dir && pa ? 0 : -ENOMEM;
	if (!err) {
		pa->param = p;
		pa->attr.attr = {name, p->mode};
		pa->attr.show = param_attr_show;
		if (p->mode & 0222)
			pa->attr.store = param_attr_store;
		err = sysfs_create_file(dir, &pa->attr.attr);
	}
	if (err) {
		kfree(pa);
		pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", area, err);
	}
}

int __init param_sysfs_init()
{
	module_kset = kset_create_and_add("module", nullptr, nullptr);
	if (!module_kset) {
		pr_warn("%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(param_sysfs_init);

int __init param_sysfs_builtin_init()
{
	if (!module_kset)
		return -ENOMEM;
	param_table params = builtin_params();
	for (const module_param_record* p = params.begin; p != params.end; p++)
		if (p->mode)
			add_param_file(p);
	return 0;
}
late_initcall(param_sysfs_builtin_init);

} // namespace

} // namespace tarvo
