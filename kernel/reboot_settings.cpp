// Choosing how the machine goes down: the "reboot=" option, the files of
// /sys/kernel/reboot and the "kernel" setting of Ctrl-Alt-Del.
#include <tarvo/capability.h>
#include <tarvo/cpumask.h>
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kobject.h>
#include <tarvo/kstrtox.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/string.h>
#include <tarvo/sysctl.h>
#include <tarvo/sysfs.h>

#include "reboot_internal.h"

namespace tarvo {

extern kobject* kernel_kobj;

namespace {

// "s" or "smp" followed by digits: the reboot CPU.
void reboot_cpu_option(const char* digits)
{
	int cpu = static_cast<int>(simple_strtoul(digits, nullptr, 0));
	int possible = static_cast<int>(num_possible_cpus());
	if (cpu >= possible) {
		pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n", cpu,
		       possible);
		return;
	}
	reboot_cpu = cpu;
}

// One element: its first character decides, after an optional "panic_",
// which makes a mode letter set the mode used after a panic.
void reboot_element(const char* s)
{
	bool for_panic = !strncmp(s, "panic_", 6);
	if (for_panic)
		s += 6;
	int mode = -1;
	switch (*s) {
	case 'w':
		mode = REBOOT_WARM;
		break;
	case 'c':
		mode = REBOOT_COLD;
		break;
	case 'h':
		mode = REBOOT_HARD;
		break;
	case 'g':
		mode = REBOOT_GPIO;
		break;
	case 's':
		if (isdigit(s[1]))
			reboot_cpu_option(s + 1);
		else if (!strncmp(s, "smp", 3) && isdigit(s[3]))
			reboot_cpu_option(s + 3);
		else
			mode = REBOOT_SOFT;
		break;
	case 'a':
	case 'b':
	case 'e':
	case 'k':
	case 'p':
	case 't':
		reboot_type = static_cast<reboot_type_kind>(*s);
		break;
	case 'f':
		reboot_force = true;
		break;
	}
	if (mode < 0)
		return;
	if (for_panic)
		panic_restart_mode = mode;
	else
		reboot_mode = static_cast<reboot_mode_kind>(mode);
}

int reboot_option_parse(char* value)
{
	for (char* s = value; s && *s;) {
		reboot_default = false;
		reboot_element(s);
		s = strchr(s, ',');
		if (s)
			s++;
	}
	return 1;
}
__setup("reboot=", reboot_option_parse);

// --- /sys/kernel/reboot -------------------------------------------------------------

struct setting_name {
	int value;
	const char* name;
};

const setting_name mode_names[] = {
	{REBOOT_COLD, "cold"}, {REBOOT_WARM, "warm"}, {REBOOT_HARD, "hard"}, {REBOOT_SOFT, "soft"}, {REBOOT_GPIO, "gpio"},
};

// In the order a written word is tested.
const setting_name type_names[] = {
	{BOOT_TRIPLE, "triple"}, {BOOT_KBD, "kbd"}, {BOOT_BIOS, "bios"},
	{BOOT_ACPI, "acpi"},	 {BOOT_EFI, "efi"}, {BOOT_CF9_FORCE, "pci"},
};

template <size_t N> const char* name_of(const setting_name (&names)[N], int value)
{
	for (const setting_name& n : names)
		if (n.value == value)
			return n.name;
	return "undefined";
}

// The first name the written text starts with.
template <size_t N> const setting_name* name_match(const setting_name (&names)[N], const char* buf)
{
	for (const setting_name& n : names)
		if (!strncmp(buf, n.name, strlen(n.name)))
			return &n;
	return nullptr;
}

ssize_t accepted(size_t count)
{
	reboot_default = false;
	return static_cast<ssize_t>(count);
}

// A write of a setting by name: the first name the text starts with.
template <size_t N>
ssize_t name_store(const setting_name (&names)[N], const char* buf, size_t count, void (*set)(int value))
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	const setting_name* n = name_match(names, buf);
	if (!n)
		return -EINVAL;
	set(n->value);
	return accepted(count);
}

ssize_t mode_show(kobject*, kobj_attribute*, char* buf)
{
	return sysfs_emit(buf, "%s\n", name_of(mode_names, reboot_mode));
}

void mode_set(int value) { reboot_mode = static_cast<reboot_mode_kind>(value); }

ssize_t mode_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
	return name_store(mode_names, buf, count, mode_set);
}

ssize_t type_show(kobject*, kobj_attribute*, char* buf)
{
	return sysfs_emit(buf, "%s\n", name_of(type_names, reboot_type));
}

void type_set(int value) { reboot_type = static_cast<reboot_type_kind>(value); }

ssize_t type_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
	return name_store(type_names, buf, count, type_set);
}

ssize_t cpu_show(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", reboot_cpu); }

ssize_t cpu_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	unsigned int cpu;
	int err = kstrtouint(buf, 0, &cpu);
	if (err)
		return err;
	if (cpu >= num_possible_cpus())
		return -ERANGE;
	reboot_cpu = static_cast<int>(cpu);
	return accepted(count);
}

ssize_t force_show(kobject*, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", reboot_force); }

ssize_t force_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	bool force;
	if (kstrtobool(buf, &force))
		return -EINVAL;
	reboot_force = force;
	return accepted(count);
}

kobj_attribute mode_attr = {{"mode", 0644}, mode_show, mode_store};
kobj_attribute type_attr = {{"type", 0644}, type_show, type_store};
kobj_attribute cpu_attr = {{"cpu", 0644}, cpu_show, cpu_store};
kobj_attribute force_attr = {{"force", 0644}, force_show, force_store};

sysfs_attr* reboot_attrs[] = {&mode_attr.attr, &type_attr.attr, &cpu_attr.attr, &force_attr.attr, nullptr};
const sysfs_attr_group reboot_attr_group = {.name = nullptr, .attrs = reboot_attrs};

const sysctl_table_entry reboot_sysctls[] = {
	{"ctrl-alt-del", &C_A_D, sizeof(int), 0644, proc_dointvec},
};

int __init reboot_settings_init()
{
	register_sysctl_init("kernel", reboot_sysctls);
	kobject* dir = kobject_create_and_add("reboot", kernel_kobj);
	if (!dir)
		return -ENOMEM;
	if (sysfs_create_group(dir, &reboot_attr_group)) {
		kobject_put(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(reboot_settings_init);

} // namespace

} // namespace tarvo
