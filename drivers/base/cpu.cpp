// CPU devices: the "cpu" subsystem below /sys/devices/system with its root
// files (the CPU sets, the highest CPU number, the boot CPU's modalias, the
// vulnerability files) and one device per present CPU.
#include <asm/cpufeature.h>
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpu_device.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/delay.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

#include "base.h"

namespace tarvo {

static cpu_device cpu_devices[NR_CPUS];
static device* cpu_sys_devices[NR_CPUS]; // under cpu_devices_lock
static cpumask cpu_enabled_mask;
static DEFINE_MUTEX(cpu_devices_lock);
static bool cpu_subsys_ready;

// --- The modalias of the boot CPU ------------------------------------------------------------

static ssize_t print_cpu_modalias(char* buf, size_t size)
{
	const x86_cpu_info* c = &boot_cpu_data;
	ssize_t n = scnprintf(buf, size, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", c->vendor, c->family,
			      c->model);
	for (unsigned int bit = 0; bit < NFEATURE_BITS; bit++) {
		if (!cpu_has(c, bit))
			continue;
		if (size - static_cast<size_t>(n) < sizeof(",XXXX\n")) {
			WARN(true, "CPU features overflow page\n");
			break;
		}
		n += scnprintf(buf + n, size - static_cast<size_t>(n), ",%04X", bit);
	}
	return n;
}

static int cpu_uevent(const device*, uevent_env* env)
{
	char* page = static_cast<char*>(kmalloc(SYSFS_PAGE, GFP_KERNEL));
	if (page) {
		(void)print_cpu_modalias(page, SYSFS_PAGE);
		(void)add_uevent_var(env, "MODALIAS=%s", page);
		kfree(page);
	}
	return 0;
}

// --- Root files ----------------------------------------------------------------------------------

static ssize_t show_mask(char* buf, const cpumask* mask)
{
	return sysfs_emit(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(mask));
}

static ssize_t online_cpus_show(device*, device_attribute*, char* buf) { return show_mask(buf, cpu_online_mask); }
static ssize_t possible_show(device*, device_attribute*, char* buf) { return show_mask(buf, cpu_possible_mask); }
static ssize_t present_show(device*, device_attribute*, char* buf) { return show_mask(buf, cpu_present_mask); }
static ssize_t enabled_show(device*, device_attribute*, char* buf) { return show_mask(buf, &cpu_enabled_mask); }

static ssize_t offline_show(device*, device_attribute*, char* buf)
{
	cpumask offline;
	cpumask_clear(&offline);
	unsigned int cpu;
	for_each_cpu(cpu, cpu_possible_mask)
		if (!cpumask_test_cpu(cpu, cpu_online_mask))
			cpumask_set_cpu(cpu, &offline);
	return show_mask(buf, &offline);
}

// No CPU is kept out of the scheduler's housekeeping here.
static ssize_t isolated_show(device*, device_attribute*, char* buf)
{
	cpumask isolated{};
	cpumask_andnot(&isolated, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	return show_mask(buf, &isolated);
}

static ssize_t kernel_max_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", NR_CPUS - 1); }

static ssize_t modalias_show(device*, device_attribute*, char* buf)
{
	ssize_t n = print_cpu_modalias(buf, SYSFS_PAGE - 1);
	buf[n++] = '\n';
	return n;
}

static device_attribute cpu_root_attrs[] = {
	{{"online", 0444}, online_cpus_show, nullptr},	{{"possible", 0444}, possible_show, nullptr},
	{{"present", 0444}, present_show, nullptr},	{{"enabled", 0444}, enabled_show, nullptr},
	{{"offline", 0444}, offline_show, nullptr},	{{"isolated", 0444}, isolated_show, nullptr},
	{{"kernel_max", 0444}, kernel_max_show, nullptr}, {{"modalias", 0444}, modalias_show, nullptr},
};
static sysfs_attr* cpu_root_attr_list[] = {&cpu_root_attrs[0].attr, &cpu_root_attrs[1].attr, &cpu_root_attrs[2].attr,
					   &cpu_root_attrs[3].attr, &cpu_root_attrs[4].attr, &cpu_root_attrs[5].attr,
					   &cpu_root_attrs[6].attr, &cpu_root_attrs[7].attr, nullptr};
static const sysfs_attr_group cpu_root_group = {.name = nullptr, .attrs = cpu_root_attr_list};
static const sysfs_attr_group* const cpu_root_groups[] = {&cpu_root_group, nullptr};

// --- Vulnerability files ---------------------------------------------------------------------------

// The processor code's text for a vulnerability; absent: not affected.
__attribute__((weak)) ssize_t cpu_show_vulnerability(const char* name, char* buf);

static const char* const vulnerability_names[] = {
	"meltdown",	   "spectre_v1",	     "spectre_v2",	       "spec_store_bypass",
	"l1tf",		   "mds",		     "tsx_async_abort",	       "itlb_multihit",
	"srbds",	   "mmio_stale_data",	     "retbleed",	       "spec_rstack_overflow",
	"gather_data_sampling", "reg_file_data_sampling", "indirect_target_selection", "tsa",
	"vmscape",
};
constexpr size_t NR_VULNERABILITIES = sizeof(vulnerability_names) / sizeof(vulnerability_names[0]);

static ssize_t vulnerability_show(device*, device_attribute* attr, char* buf)
{
	if (cpu_show_vulnerability)
		return cpu_show_vulnerability(attr->attr.name, buf);
	return sysfs_emit(buf, "Not affected\n");
}

static device_attribute vulnerability_attrs[NR_VULNERABILITIES];
static sysfs_attr* vulnerability_attr_list[NR_VULNERABILITIES + 1];
static const sysfs_attr_group vulnerability_group = {.name = "vulnerabilities", .attrs = vulnerability_attr_list};

static void vulnerability_group_fill()
{
	for (size_t i = 0; i < NR_VULNERABILITIES; i++) {
		vulnerability_attrs[i] = {{vulnerability_names[i], 0444}, vulnerability_show, nullptr};
		vulnerability_attr_list[i] = &vulnerability_attrs[i].attr;
	}
}

// --- The subsystem and its devices -------------------------------------------------------------------

// A CPU that is busy coming or going is tried again, after 20, 40, 80, 160
// and 320 ms; the sixth answer stands.
static int cpu_subsys_online(device* dev)
{
	unsigned int delay_ms = 20;
	int ret = cpu_device_online_op(dev);
	for (int retry = 0; ret == -EBUSY && retry < 5; retry++, delay_ms *= 2) {
		msleep(delay_ms);
		ret = cpu_device_online_op(dev);
	}
	return ret;
}

static int cpu_subsys_offline(device* dev) { return cpu_device_offline_op(dev); }

const bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = nullptr,
	.uevent = cpu_uevent,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.need_parent_lock = false,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

static void cpu_device_release(device*) {} // the record is static

int register_cpu(cpu_device* cpu, unsigned int num)
{
	cpu->node_id = 0;
	cpu->dev = device{};
	device_initialize(&cpu->dev);
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpumask_test_cpu(num, cpu_online_mask);
	if (int err = device_add(&cpu->dev)) {
		put_device(&cpu->dev);
		return err;
	}
	cpu_sys_devices[num] = &cpu->dev;
	cpumask_set_cpu(num, &cpu_enabled_mask);
	return 0;
}

void unregister_cpu(cpu_device* cpu)
{
	const unsigned int num = cpu->dev.id;
	cpumask_clear_cpu(num, &cpu_enabled_mask);
	device_unregister(&cpu->dev);
	cpu_sys_devices[num] = nullptr;
}

int arch_register_cpu(unsigned int num)
{
	if (num >= nr_cpu_ids)
		return -EINVAL;
	MutexGuard guard(cpu_devices_lock);
	if (!cpu_subsys_ready)
		return -EPROBE_DEFER;
	if (cpu_sys_devices[num])
		return 0;
	cpu_devices[num].hotpluggable = cpu_hotpluggable_rule(num);
	return register_cpu(&cpu_devices[num], num);
}

void arch_unregister_cpu(unsigned int num)
{
	MutexGuard guard(cpu_devices_lock);
	if (num < nr_cpu_ids && cpu_sys_devices[num])
		unregister_cpu(&cpu_devices[num]);
}

device* get_cpu_device(unsigned int cpu)
{
	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask))
		return nullptr;
	return cpu_sys_devices[cpu];
}

device* cpu_device_create(device* parent, void* drvdata, const sysfs_attr_group* const* groups, const char* fmt,
			  ...)
{
	va_list args;
	va_start(args, fmt);
	device* dev = device_create_va(nullptr, parent, 0, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}

void cpu_dev_init()
{
	if (subsys_system_register(&cpu_subsys, cpu_root_groups))
		panic("Failed to register CPU subsystem");
	{
		MutexGuard guard(cpu_devices_lock);
		cpu_subsys_ready = true;
	}
	unsigned int cpu;
	for_each_cpu(cpu, cpu_present_mask) {
		const int err = arch_register_cpu(cpu);
		if (err && err != -EPROBE_DEFER)
			pr_warn("register_cpu %d failed (%d)\n", cpu, err);
	}
	vulnerability_group_fill();
	if (device* root = bus_get_dev_root(&cpu_subsys)) {
		if (sysfs_create_group(&root->kobj, &vulnerability_group))
			pr_err("Unable to register CPU vulnerabilities\n");
		put_device(root);
	}
}

} // namespace tarvo
