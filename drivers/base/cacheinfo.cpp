// The cache files of each CPU (/sys/devices/system/cpu/cpuN/cache/indexM):
// the leaves the architecture describes, the CPUs sharing each leaf, kept
// as CPUs come and go, and each CPU's share of the last-level cache.
#include <tarvo/cacheinfo.h>
#include <tarvo/cpu_device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sysfs.h>

namespace tarvo {

u32 cacheinfo_max_line_size;

namespace {

// Records and devices of each CPU; changed only by the hot-plug steps,
// which the CPU hot-plug machinery runs one at a time.
cpu_cache_record cache_records[NR_CPUS];
device* cache_devices[NR_CPUS];
device** index_devices[NR_CPUS];
cpumask cache_dev_map;

cache_leaf* leaves(unsigned int cpu) { return cache_records[cpu].info_list; }

bool llc_valid(unsigned int cpu)
{
	const cpu_cache_record* r = &cache_records[cpu];
	if (!r->num_leaves || !r->info_list)
		return false;
	const cache_leaf* llc = &r->info_list[r->num_leaves - 1];
	return (llc->attributes & CACHE_ID) || llc->fw_token;
}

bool leaves_shared(const cache_leaf* a, const cache_leaf* b)
{
	if ((a->attributes & CACHE_ID) && (b->attributes & CACHE_ID))
		return a->id == b->id;
	return a->fw_token && a->fw_token == b->fw_token;
}

// --- Shared maps -----------------------------------------------------------------------------------

void shared_maps_build(unsigned int cpu)
{
	cpu_cache_record* r = &cache_records[cpu];
	for (u32 n = 0; n < r->num_leaves; n++) {
		cache_leaf* leaf = &r->info_list[n];
		cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
		unsigned int i;
		for_each_cpu(i, cpu_online_mask) {
			if (i == cpu || !leaves(i))
				continue;
			for (u32 m = 0; m < cache_records[i].num_leaves; m++) {
				cache_leaf* other = &leaves(i)[m];
				if (other->level != leaf->level || other->type != leaf->type)
					continue;
				if (leaves_shared(leaf, other)) {
					cpumask_set_cpu(cpu, &other->shared_cpu_map);
					cpumask_set_cpu(i, &leaf->shared_cpu_map);
				}
				break;
			}
		}
		if (leaf->coherency_line_size > cacheinfo_max_line_size)
			cacheinfo_max_line_size = leaf->coherency_line_size;
	}
	r->cpu_map_populated = true;
}

void shared_maps_remove(unsigned int cpu)
{
	cpu_cache_record* r = &cache_records[cpu];
	for (u32 n = 0; n < r->num_leaves; n++) {
		cache_leaf* leaf = &r->info_list[n];
		unsigned int sibling;
		for_each_cpu(sibling, &leaf->shared_cpu_map) {
			if (sibling == cpu || !leaves(sibling))
				continue;
			for (u32 m = 0; m < cache_records[sibling].num_leaves; m++) {
				cache_leaf* other = &leaves(sibling)[m];
				if (other->level == leaf->level && other->type == leaf->type) {
					cpumask_clear_cpu(cpu, &other->shared_cpu_map);
					break;
				}
			}
		}
		cpumask_clear(&leaf->shared_cpu_map);
	}
	r->cpu_map_populated = false;
}

// Each CPU's share of a data or unified last-level cache.
void slice_sizes_update(unsigned int cpu, unsigned int leaving)
{
	const cpu_cache_record* r = &cache_records[cpu];
	if (!r->num_leaves)
		return;
	const cache_leaf* llc = &r->info_list[r->num_leaves - 1];
	if (llc->type != CACHE_TYPE_DATA && llc->type != CACHE_TYPE_UNIFIED)
		return;
	cpumask sharing = llc->shared_cpu_map;
	if (leaving < nr_cpu_ids)
		cpumask_clear_cpu(leaving, &sharing);
	const unsigned int n = cpumask_weight(&sharing);
	if (!n)
		return;
	unsigned int i;
	for_each_cpu(i, &sharing)
		cache_records[i].per_cpu_data_slice_size = llc->size / n;
}

// --- Files -------------------------------------------------------------------------------------------

cache_leaf* leaf_of(device* dev) { return static_cast<cache_leaf*>(dev_get_drvdata(dev)); }

ssize_t id_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->id); }
ssize_t level_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->level); }
ssize_t line_size_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%u\n", leaf_of(dev)->coherency_line_size);
}
ssize_t ways_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%u\n", leaf_of(dev)->ways_of_associativity);
}
ssize_t sets_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%u\n", leaf_of(dev)->number_of_sets);
}
ssize_t size_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%uK\n", leaf_of(dev)->size / 1024); }
ssize_t partition_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%u\n", leaf_of(dev)->physical_line_partition);
}

ssize_t shared_map_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&leaf_of(dev)->shared_cpu_map));
}

ssize_t shared_list_show(device* dev, device_attribute*, char* buf)
{
	return sysfs_emit(buf, "%*pbl\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&leaf_of(dev)->shared_cpu_map));
}

ssize_t type_show(device* dev, device_attribute*, char* buf)
{
	switch (leaf_of(dev)->type) {
	case CACHE_TYPE_DATA: return sysfs_emit(buf, "Data\n");
	case CACHE_TYPE_INST: return sysfs_emit(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED: return sysfs_emit(buf, "Unified\n");
	default: return -EINVAL;
	}
}

ssize_t allocation_show(device* dev, device_attribute*, char* buf)
{
	const u32 a = leaf_of(dev)->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
	if (a == (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE))
		return sysfs_emit(buf, "ReadWriteAllocate\n");
	if (a == CACHE_READ_ALLOCATE)
		return sysfs_emit(buf, "ReadAllocate\n");
	if (a == CACHE_WRITE_ALLOCATE)
		return sysfs_emit(buf, "WriteAllocate\n");
	return 0;
}

ssize_t write_policy_show(device* dev, device_attribute*, char* buf)
{
	const u32 a = leaf_of(dev)->attributes;
	if (a & CACHE_WRITE_THROUGH)
		return sysfs_emit(buf, "WriteThrough\n");
	if (a & CACHE_WRITE_BACK)
		return sysfs_emit(buf, "WriteBack\n");
	return 0;
}

enum : int { A_ID, A_TYPE, A_LEVEL, A_SHARED_MAP, A_SHARED_LIST, A_LINE, A_WAYS, A_SETS, A_SIZE, A_ALLOC,
	     A_WRITE, A_PARTITION, NR_LEAF_ATTRS };

device_attribute leaf_attrs[NR_LEAF_ATTRS] = {
	{{"id", 0444}, id_show, nullptr},
	{{"type", 0444}, type_show, nullptr},
	{{"level", 0444}, level_show, nullptr},
	{{"shared_cpu_map", 0444}, shared_map_show, nullptr},
	{{"shared_cpu_list", 0444}, shared_list_show, nullptr},
	{{"coherency_line_size", 0444}, line_size_show, nullptr},
	{{"ways_of_associativity", 0444}, ways_show, nullptr},
	{{"number_of_sets", 0444}, sets_show, nullptr},
	{{"size", 0444}, size_show, nullptr},
	{{"allocation_policy", 0444}, allocation_show, nullptr},
	{{"write_policy", 0444}, write_policy_show, nullptr},
	{{"physical_line_partition", 0444}, partition_show, nullptr},
};

sysfs_attr* leaf_attr_list[NR_LEAF_ATTRS + 1] = {
	&leaf_attrs[0].attr, &leaf_attrs[1].attr, &leaf_attrs[2].attr, &leaf_attrs[3].attr, &leaf_attrs[4].attr,
	&leaf_attrs[5].attr, &leaf_attrs[6].attr, &leaf_attrs[7].attr, &leaf_attrs[8].attr, &leaf_attrs[9].attr,
	&leaf_attrs[10].attr, &leaf_attrs[11].attr, nullptr,
};

// A file is there only when its field says something.
bool leaf_attr_shown(const cache_leaf* l, int index)
{
	switch (index) {
	case A_ID: return l->attributes & CACHE_ID;
	case A_TYPE: return l->type != CACHE_TYPE_NOCACHE;
	case A_LEVEL: return l->level;
	case A_SHARED_MAP:
	case A_SHARED_LIST: return !cpumask_empty(&l->shared_cpu_map);
	case A_LINE: return l->coherency_line_size;
	case A_WAYS: return l->size;
	case A_SETS: return l->number_of_sets;
	case A_SIZE: return l->size;
	case A_ALLOC: return l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
	case A_WRITE: return l->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK);
	case A_PARTITION: return l->physical_line_partition;
	default: return false;
	}
}

u16 leaf_attr_visible(kobject* kobj, sysfs_attr* attr, int index)
{
	return leaf_attr_shown(leaf_of(kobj_to_dev(kobj)), index) ? attr->mode : 0;
}

const sysfs_attr_group leaf_group = {.name = nullptr, .is_visible = leaf_attr_visible, .is_bin_visible = nullptr,
				     .attrs = leaf_attr_list, .bin_attrs = nullptr};

void cache_devices_remove(unsigned int cpu)
{
	if (index_devices[cpu]) {
		for (u32 n = 0; n < cache_records[cpu].num_leaves; n++) {
			device* dev = index_devices[cpu][n];
			if (!dev)
				continue;
			if (const sysfs_attr_group* extra = cache_private_group(&cache_records[cpu].info_list[n]))
				sysfs_remove_group(&dev->kobj, extra);
			device_unregister(dev);
		}
		kfree(index_devices[cpu]);
		index_devices[cpu] = nullptr;
	}
	if (cache_devices[cpu]) {
		device_unregister(cache_devices[cpu]);
		cache_devices[cpu] = nullptr;
	}
	cpumask_clear_cpu(cpu, &cache_dev_map);
}

int cache_devices_add(unsigned int cpu)
{
	cpu_cache_record* r = &cache_records[cpu];
	device* parent = get_cpu_device(cpu);
	if (!r->info_list || !parent)
		return -ENOENT;
	static const sysfs_attr_group* const no_groups[] = {nullptr};
	cache_devices[cpu] = cpu_device_create(parent, nullptr, no_groups, "cache");
	if (IS_ERR_OR_NULL(cache_devices[cpu])) {
		cache_devices[cpu] = nullptr;
		return -ENOMEM;
	}
	index_devices[cpu] = static_cast<device**>(kcalloc(r->num_leaves, sizeof(device*), GFP_KERNEL));
	if (!index_devices[cpu]) {
		cache_devices_remove(cpu);
		return -ENOMEM;
	}
	for (u32 n = 0; n < r->num_leaves; n++) {
		cache_leaf* leaf = &r->info_list[n];
		if (leaf->disable_sysfs)
			continue;
		if (leaf->type == CACHE_TYPE_NOCACHE)
			break;
		// The device keeps its group list: it must outlive the call.
		static const sysfs_attr_group* const leaf_groups[] = {&leaf_group, nullptr};
		device* dev = cpu_device_create(cache_devices[cpu], leaf, leaf_groups, "index%1u", n);
		if (IS_ERR_OR_NULL(dev)) {
			cache_devices_remove(cpu);
			return dev ? static_cast<int>(PTR_ERR(dev)) : -ENOMEM;
		}
		index_devices[cpu][n] = dev;
		if (const sysfs_attr_group* extra = cache_private_group(leaf)) {
			if (int err = sysfs_create_group(&dev->kobj, extra)) {
				cache_devices_remove(cpu);
				return err;
			}
		}
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

// The list of leaf records, kept across offline periods and replaced only
// when more leaves turn up.
int leaves_allocate(unsigned int cpu)
{
	cpu_cache_record* r = &cache_records[cpu];
	if (r->info_list && !r->early_ci_levels)
		return 0;
	const u32 had = r->info_list ? r->num_leaves : 0;
	if (cache_levels_count(cpu) || !r->num_leaves)
		return -ENOENT;
	r->early_ci_levels = false;
	if (r->info_list && r->num_leaves <= had)
		return 0;
	kfree(r->info_list);
	r->info_list = static_cast<cache_leaf*>(kcalloc(r->num_leaves, sizeof(cache_leaf), GFP_ATOMIC));
	if (!r->info_list) {
		r->num_leaves = 0;
		return -ENOMEM;
	}
	return 0;
}

} // namespace

cpu_cache_record* get_cpu_cacheinfo(unsigned int cpu) { return &cache_records[cpu]; }

bool cacheinfo_llc_shared(unsigned int x, unsigned int y)
{
	if (!llc_valid(x) || !llc_valid(y))
		return false;
	return leaves_shared(&leaves(x)[cache_records[x].num_leaves - 1], &leaves(y)[cache_records[y].num_leaves - 1]);
}

int cacheinfo_cpu_online(unsigned int cpu)
{
	if (int err = leaves_allocate(cpu))
		return err;
	if (!llc_valid(cpu)) {
		if (int err = cache_leaves_fill(cpu)) {
			shared_maps_remove(cpu);
			return err;
		}
	}
	if (!cache_records[cpu].cpu_map_populated)
		shared_maps_build(cpu);
	if (int err = cache_devices_add(cpu)) {
		shared_maps_remove(cpu);
		return err;
	}
	slice_sizes_update(cpu, nr_cpu_ids);
	return 0;
}

int cacheinfo_cpu_pre_down(unsigned int cpu)
{
	const unsigned int had = llc_valid(cpu)
					 ? cpumask_weight(&leaves(cpu)[cache_records[cpu].num_leaves - 1].shared_cpu_map)
					 : 0;
	unsigned int sibling = nr_cpu_ids;
	if (had > 1) {
		unsigned int i;
		for_each_cpu(i, &leaves(cpu)[cache_records[cpu].num_leaves - 1].shared_cpu_map) {
			if (i != cpu && llc_valid(i)) {
				sibling = i;
				break;
			}
		}
	}
	if (cpumask_test_cpu(cpu, &cache_dev_map))
		cache_devices_remove(cpu);
	shared_maps_remove(cpu);
	if (sibling < nr_cpu_ids)
		slice_sizes_update(sibling, cpu);
	return 0;
}

} // namespace tarvo
