// Component aggregates. One mutex serialises every aggregate and component
// operation and their bind and unbind callbacks.
#include <tarvo/bug.h>
#include <tarvo/component.h>
#include <tarvo/debugfs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

struct component;

struct component_match_array {
	void* data;
	int (*compare)(device* dev, void* data);
	int (*compare_typed)(device* dev, int subcomponent, void* data);
	void (*release)(device* parent, void* data);
	component* comp;
	bool duplicate;
};

struct component_match {
	size_t alloc;
	size_t num;
	component_match_array* compare;
};

struct aggregate_device {
	list_links node;
	bool bound;
	const component_master_ops* ops;
	device* parent;
	component_match* match;
	dentry* debugfs_entry; // freed only after this is removed: its reads use the record
};

struct component {
	list_links node;
	aggregate_device* adev;
	bool bound;
	const component_ops* ops;
	int subcomponent;
	device* dev;
};

static DEFINE_MUTEX(component_mutex);
static LIST_HEAD(component_list);   // oldest first
static LIST_HEAD(aggregate_devices); // newest first

// --- Match lists ------------------------------------------------------------------------------

static void devm_component_match_release(device* parent, void* res)
{
	auto* match = static_cast<component_match*>(res);
	for (size_t i = 0; i < match->num; i++)
		if (match->compare[i].release)
			match->compare[i].release(parent, match->compare[i].data);
	kfree(match->compare);
}

static int component_match_realloc(component_match* match, size_t num)
{
	if (match->alloc == num)
		return 0;
	auto* grown = static_cast<component_match_array*>(kmalloc_array(num, sizeof(component_match_array), GFP_KERNEL));
	if (!grown)
		return -ENOMEM;
	if (match->compare) {
		memcpy(grown, match->compare, sizeof(*grown) * (num < match->num ? num : match->num));
		kfree(match->compare);
	}
	match->compare = grown;
	match->alloc = num;
	return 0;
}

static component_match_array* component_match_next(device* parent, component_match** matchptr)
{
	component_match* match = *matchptr;
	if (IS_ERR(match))
		return nullptr;
	if (!match) {
		match = static_cast<component_match*>(__devres_alloc_node(
			devm_component_match_release, sizeof(component_match), GFP_KERNEL, -1,
			"devm_component_match_release"));
		if (!match) {
			*matchptr = static_cast<component_match*>(ERR_PTR(-ENOMEM));
			return nullptr;
		}
		devres_add(parent, match);
		*matchptr = match;
	}
	if (match->num == match->alloc && component_match_realloc(match, match->alloc + 16)) {
		*matchptr = static_cast<component_match*>(ERR_PTR(-ENOMEM));
		return nullptr;
	}
	component_match_array* entry = &match->compare[match->num++];
	*entry = {};
	return entry;
}

void component_match_add_release(device* parent, component_match** matchptr,
				 void (*release)(device*, void*), int (*compare)(device*, void*), void* compare_data)
{
	if (component_match_array* entry = component_match_next(parent, matchptr)) {
		entry->compare = compare;
		entry->release = release;
		entry->data = compare_data;
	}
}

void component_match_add_typed(device* parent, component_match** matchptr,
			       int (*compare_typed)(device*, int, void*), void* compare_data)
{
	if (component_match_array* entry = component_match_next(parent, matchptr)) {
		entry->compare_typed = compare_typed;
		entry->data = compare_data;
	}
}

int component_compare_dev(device* dev, void* data) { return dev == data; }

int component_compare_dev_name(device* dev, void* data) { return device_match_name(dev, data); }

// --- Bringing aggregates up and down (component_mutex held) ---------------------------------------

static component* find_component(aggregate_device* adev, const component_match_array* mc)
{
	list_links* pos;
	list_for_each(pos, &component_list)
	{
		component* c = entry_of(pos, component, node);
		if (c->adev && c->adev != adev)
			continue;
		if (mc->compare ? mc->compare(c->dev, mc->data) : mc->compare_typed(c->dev, c->subcomponent, mc->data))
			return c;
	}
	return nullptr;
}

static bool find_components(aggregate_device* adev)
{
	component_match* match = adev->match;
	for (size_t i = 0; i < match->num; i++) {
		component_match_array* mc = &match->compare[i];
		if (mc->comp)
			continue;
		component* c = find_component(adev, mc);
		if (!c)
			return false;
		mc->duplicate = c->adev != nullptr;
		mc->comp = c;
		c->adev = adev;
	}
	return true;
}

static void remove_component(aggregate_device* adev, component* c)
{
	for (size_t i = 0; i < adev->match->num; i++)
		if (adev->match->compare[i].comp == c)
			adev->match->compare[i].comp = nullptr;
}

// 1 bound now, 0 not (yet), or the bind's error.
static int try_to_bring_up_aggregate(aggregate_device* adev, component* new_comp)
{
	if (!find_components(adev))
		return 0;
	if (new_comp && new_comp->adev != adev)
		return 0;
	if (!devres_open_group(adev->parent, adev, GFP_KERNEL))
		return -ENOMEM;
	const int ret = adev->ops->bind(adev->parent);
	if (ret < 0) {
		(void)devres_release_group(adev->parent, adev);
		if (ret != -EPROBE_DEFER)
			dev_info(adev->parent, "adev bind failed: %d\n", ret);
		return ret;
	}
	devres_close_group(adev->parent, adev);
	adev->bound = true;
	return 1;
}

static void take_down_aggregate(aggregate_device* adev)
{
	if (!adev->bound)
		return;
	adev->ops->unbind(adev->parent);
	(void)devres_release_group(adev->parent, adev);
	adev->bound = false;
}

// Under the component mutex; the caller frees the record with
// free_aggregate once the mutex is dropped.
static void unlink_aggregate(aggregate_device* adev)
{
	for (size_t i = 0; i < adev->match->num; i++)
		if (component* c = adev->match->compare[i].comp)
			c->adev = nullptr;
	list_del(&adev->node);
}

// Without the component mutex: removing the debug file waits for its
// readers, which take that mutex.
static void free_aggregate(aggregate_device* adev)
{
	debugfs_remove(adev->debugfs_entry);
	kfree(adev);
}

static aggregate_device* find_aggregate(device* parent, const component_master_ops* ops)
{
	list_links* pos;
	list_for_each(pos, &aggregate_devices)
	{
		aggregate_device* adev = entry_of(pos, aggregate_device, node);
		if (adev->parent == parent && (!ops || adev->ops == ops))
			return adev;
	}
	return nullptr;
}

// --- The debug files: one per aggregate under "device_component" -------------------------------------

static dentry* component_debugfs_dir;

static void show_status_line(seq_file* m, const char* name, const char* status)
{
	seq_printf(m, "%-40s %20s\n", name, status);
}

static void show_heading(seq_file* m, const char* what)
{
	show_status_line(m, what, "status");
	for (int i = 0; i < 61; i++)
		seq_putc(m, '-');
	seq_putc(m, '\n');
}

static int component_devices_show(seq_file* m, void*)
{
	auto* adev = static_cast<aggregate_device*>(m->sf_private);
	MutexGuard guard(component_mutex);
	show_heading(m, "aggregate_device name");
	seq_printf(m, "%-40s %20s\n\n", dev_name(adev->parent), adev->bound ? "bound" : "not bound");
	show_heading(m, "device name");
	for (size_t i = 0; i < adev->match->num; i++) {
		const component* c = adev->match->compare[i].comp;
		if (c)
			show_status_line(m, dev_name(c->dev), c->bound ? "bound" : "not bound");
		else
			show_status_line(m, "(unknown)", "not registered");
	}
	return 0;
}

static int component_devices_open(inode* i, file* f) { return single_open(f, component_devices_show, i->private_data); }

static constexpr file_operations component_devices_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = component_devices_open,
	.release = single_release,
};

static dentry* component_debugfs_add(aggregate_device* adev)
{
	return debugfs_create_file(dev_name(adev->parent), 0444, component_debugfs_dir, adev, &component_devices_fops);
}

// In the core level's second half: the debug file system starts in its
// first, and the file order within a level is not the start-up order.
static int __init component_debug_init()
{
	component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
	return 0;
}
core_initcall_sync(component_debug_init);

// --- Aggregates ---------------------------------------------------------------------------------------

int component_master_add_with_match(device* parent, const component_master_ops* ops, component_match* match)
{
	if (IS_ERR_OR_NULL(match))
		return match ? static_cast<int>(PTR_ERR(match)) : -EINVAL;
	if (component_match_realloc(match, match->num))
		return -ENOMEM;
	auto* adev = static_cast<aggregate_device*>(kzalloc(sizeof(aggregate_device), GFP_KERNEL));
	if (!adev)
		return -ENOMEM;
	adev->parent = parent;
	adev->ops = ops;
	adev->match = match;
	adev->debugfs_entry = component_debugfs_add(adev);
	int ret;
	{
		MutexGuard guard(component_mutex);
		list_add(&adev->node, &aggregate_devices);
		ret = try_to_bring_up_aggregate(adev, nullptr);
		if (ret < 0)
			unlink_aggregate(adev);
	}
	if (ret < 0) {
		free_aggregate(adev);
		return ret;
	}
	return 0;
}

void component_master_del(device* parent, const component_master_ops* ops)
{
	aggregate_device* adev;
	{
		MutexGuard guard(component_mutex);
		adev = find_aggregate(parent, ops);
		if (!adev)
			return;
		take_down_aggregate(adev);
		unlink_aggregate(adev);
	}
	free_aggregate(adev);
}

// --- Components ----------------------------------------------------------------------------------------

static int __component_add(device* dev, const component_ops* ops, int subcomponent)
{
	auto* c = static_cast<component*>(kzalloc(sizeof(component), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->ops = ops;
	c->dev = dev;
	c->subcomponent = subcomponent;
	MutexGuard guard(component_mutex);
	list_add_tail(&c->node, &component_list);
	int ret = 0;
	list_links* pos;
	list_for_each(pos, &aggregate_devices)
	{
		aggregate_device* adev = entry_of(pos, aggregate_device, node);
		if (adev->bound)
			continue;
		ret = try_to_bring_up_aggregate(adev, c);
		if (ret)
			break;
	}
	if (ret < 0) {
		if (c->adev)
			remove_component(c->adev, c);
		list_del(&c->node);
		kfree(c);
		return ret;
	}
	return 0;
}

// Subcomponent 0 is the untyped form's.
int component_add_typed(device* dev, const component_ops* ops, int subcomponent)
{
	if (WARN_ON(subcomponent == 0))
		return -EINVAL;
	return __component_add(dev, ops, subcomponent);
}

int component_add(device* dev, const component_ops* ops) { return __component_add(dev, ops, 0); }

void component_del(device* dev, const component_ops* ops)
{
	component* found = nullptr;
	{
		MutexGuard guard(component_mutex);
		list_links* pos;
		list_for_each(pos, &component_list)
		{
			component* c = entry_of(pos, component, node);
			if (c->dev == dev && c->ops == ops) {
				found = c;
				list_del(&c->node);
				break;
			}
		}
		if (found && found->adev) {
			take_down_aggregate(found->adev);
			remove_component(found->adev, found);
		}
	}
	WARN_ON(!found);
	kfree(found);
}

// --- Binding the components ---------------------------------------------------------------------------

static int component_bind(component* c, aggregate_device* adev, void* data)
{
	if (!devres_open_group(adev->parent, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
		(void)devres_release_group(adev->parent, nullptr);
		return -ENOMEM;
	}
	const int ret = c->ops->bind(c->dev, adev->parent, data);
	if (!ret) {
		c->bound = true;
		devres_close_group(c->dev, c);
		devres_remove_group(adev->parent, nullptr);
		dev_info(adev->parent, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
	} else {
		(void)devres_release_group(c->dev, c);
		(void)devres_release_group(adev->parent, nullptr);
		if (ret != -EPROBE_DEFER)
			dev_err(adev->parent, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
	}
	return ret;
}

static void component_unbind(component* c, aggregate_device* adev, void* data)
{
	WARN_ON(!c->bound);
	if (c->ops && c->ops->unbind)
		c->ops->unbind(c->dev, adev->parent, data);
	c->bound = false;
	(void)devres_release_group(c->dev, c);
}

int component_bind_all(device* parent, void* data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	aggregate_device* adev = find_aggregate(parent, nullptr);
	if (!adev)
		return -EINVAL;
	component_match* match = adev->match;
	for (size_t i = 0; i < match->num; i++) {
		if (match->compare[i].duplicate)
			continue;
		if (int ret = component_bind(match->compare[i].comp, adev, data)) {
			while (i-- > 0)
				if (!match->compare[i].duplicate)
					component_unbind(match->compare[i].comp, adev, data);
			return ret;
		}
	}
	return 0;
}

void component_unbind_all(device* parent, void* data)
{
	WARN_ON(!mutex_is_locked(&component_mutex));
	aggregate_device* adev = find_aggregate(parent, nullptr);
	if (!adev)
		return;
	component_match* match = adev->match;
	for (size_t i = match->num; i-- > 0;)
		if (!match->compare[i].duplicate)
			component_unbind(match->compare[i].comp, adev, data);
}

} // namespace tarvo
