// The "topology" files of each CPU device: where the CPU sits (package,
// die, cluster, core) and which CPUs share each of those with it.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/percpu.h>
#include <asm/smp.h>
#include <tarvo/bitmap.h>
#include <tarvo/cacheinfo.h>
#include <tarvo/cpu_device.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sysfs.h>

namespace tarvo {

namespace {

const x86_cpu_info* info_of(device* dev) { return per_cpu_ptr(&cpu_info, dev->id); }

ssize_t package_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", static_cast<int>(info_of(dev)->topo.pkg_id));
}
ssize_t die_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", static_cast<int>(info_of(dev)->topo.die_id));
}
ssize_t cluster_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", static_cast<int>(info_of(dev)->topo.l2c_id));
}
ssize_t core_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%d\n", static_cast<int>(info_of(dev)->topo.core_id));
}
ssize_t ppin_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "0x%llx\n", static_cast<unsigned long long>(info_of(dev)->ppin));
}

device_attribute id_attrs[] = {
	{{"physical_package_id", 0444}, package_show, nullptr},
	{{"die_id", 0444}, die_show, nullptr},
	{{"cluster_id", 0444}, cluster_show, nullptr},
	{{"core_id", 0444}, core_show, nullptr},
	{{"ppin", 0400}, ppin_show, nullptr},
};
constexpr int PPIN_ATTR = 4;
sysfs_attr* id_attr_list[] = {&id_attrs[0].attr, &id_attrs[1].attr, &id_attrs[2].attr, &id_attrs[3].attr,
			      &id_attrs[4].attr, nullptr};

// The mask files: a window of the mask's text, read sequentially up to its
// terminating null byte, which the reader does not get.
using mask_of_cpu = const cpumask* (*)(unsigned int cpu);

struct mask_file {
	sysfs_bin_attr bin;
	mask_of_cpu mask;
	bool list;
};

ssize_t mask_read(file*, kobject* kobj, const sysfs_bin_attr* attr, char* buf, s64 off, size_t count)
{
	const mask_file* f = entry_of(attr, mask_file, bin);
	const cpumask mask = *f->mask(kobj_to_dev(kobj)->id);
	const int n = f->list ? bitmap_print_list_to_buf(buf, cpumask_bits(&mask), nr_cpu_ids, off, count)
			      : bitmap_print_bitmask_to_buf(buf, cpumask_bits(&mask), nr_cpu_ids, off, count);
	// The window holds the text's terminating null byte only at its end;
	// that byte is not given, so a small or late read neither loses text
	// nor fails.
	if (n > 0 && !buf[n - 1])
		return n - 1;
	return n;
}

constexpr mask_file mask_entry(const char* name, mask_of_cpu mask, bool list)
{
	return {{{name, 0444}, 4096, nullptr, nullptr, mask_read, nullptr, nullptr, nullptr}, mask, list};
}

const mask_file mask_files[] = {
	mask_entry("core_cpus", topology_sibling_cpumask, false),
	mask_entry("core_cpus_list", topology_sibling_cpumask, true),
	mask_entry("thread_siblings", topology_sibling_cpumask, false),
	mask_entry("thread_siblings_list", topology_sibling_cpumask, true),
	mask_entry("core_siblings", topology_core_cpumask, false),
	mask_entry("core_siblings_list", topology_core_cpumask, true),
	mask_entry("package_cpus", topology_core_cpumask, false),
	mask_entry("package_cpus_list", topology_core_cpumask, true),
	mask_entry("cluster_cpus", cpu_clustergroup_mask, false),
	mask_entry("cluster_cpus_list", cpu_clustergroup_mask, true),
	mask_entry("die_cpus", topology_die_cpumask, false),
	mask_entry("die_cpus_list", topology_die_cpumask, true),
};
constexpr size_t NR_MASK_FILES = sizeof(mask_files) / sizeof(mask_files[0]);

const sysfs_bin_attr* const mask_attr_list[NR_MASK_FILES + 1] = {
	&mask_files[0].bin, &mask_files[1].bin, &mask_files[2].bin,  &mask_files[3].bin,  &mask_files[4].bin,
	&mask_files[5].bin, &mask_files[6].bin, &mask_files[7].bin,  &mask_files[8].bin,  &mask_files[9].bin,
	&mask_files[10].bin, &mask_files[11].bin, nullptr,
};

// The inventory number only where the CPU has one.
u16 id_attr_visible(kobject* kobj, sysfs_attr* attr, int index)
{
	if (index == PPIN_ATTR && !info_of(kobj_to_dev(kobj))->ppin)
		return 0;
	return attr->mode;
}

const sysfs_attr_group topology_group = {.name = "topology", .is_visible = id_attr_visible,
					 .is_bin_visible = nullptr, .attrs = id_attr_list,
					 .bin_attrs = mask_attr_list};

} // namespace

int topology_add_dev(unsigned int cpu)
{
	device* dev = get_cpu_device(cpu);
	if (!dev)
		return -ENODEV;
	return sysfs_create_group(&dev->kobj, &topology_group);
}

int topology_remove_dev(unsigned int cpu)
{
	if (device* dev = get_cpu_device(cpu))
		sysfs_remove_group(&dev->kobj, &topology_group);
	return 0;
}

// Each CPU's topology files from its prepare step on, its cache files
// while it is online; the CPUs already up get theirs at once.
static int cpu_files_init()
{
	int err = __cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", true, topology_add_dev,
				      topology_remove_dev);
	if (err)
		return err;
	return __cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", true,
				   cacheinfo_cpu_online, cacheinfo_cpu_pre_down);
}
device_initcall(cpu_files_init);

} // namespace tarvo
