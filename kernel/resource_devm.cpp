// Managed claims: regions and ranges given back when the device's driver
// unbinds (or its probe fails).
#include <tarvo/bug.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/ioport.h>

namespace tarvo {

struct region_devres {
	resource_range* parent;
	resource_size_t start;
	resource_size_t n;
};

static void devm_region_release(device*, void* res)
{
	auto* r = static_cast<region_devres*>(res);
	__release_region(r->parent, r->start, r->n);
}

static int devm_region_match(device*, void* res, void* match_data)
{
	auto* a = static_cast<region_devres*>(res);
	auto* b = static_cast<region_devres*>(match_data);
	return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

resource_range* __devm_request_region(device* dev, resource_range* parent, resource_size_t start,
				      resource_size_t n, const char* name)
{
	auto* dr = static_cast<region_devres*>(
		__devres_alloc_node(devm_region_release, sizeof(region_devres), GFP_KERNEL, -1, "devm_region_release"));
	if (!dr)
		return nullptr;
	*dr = {parent, start, n};
	resource_range* res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(device* dev, resource_range* parent, resource_size_t start, resource_size_t n)
{
	region_devres match = {parent, start, n};
	WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match));
}

static void devm_resource_release(device*, void* res) { (void)release_resource(*static_cast<resource_range**>(res)); }

static int devm_resource_match(device*, void* res, void* data) { return *static_cast<resource_range**>(res) == data; }

int devm_request_resource(device* dev, resource_range* root, resource_range* new_res)
{
	auto* ptr = static_cast<resource_range**>(__devres_alloc_node(devm_resource_release, sizeof(resource_range*),
								      GFP_KERNEL, -1, "devm_resource_release"));
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;
	if (resource_range* conflict = request_resource_conflict(root, new_res)) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

void devm_release_resource(device* dev, resource_range* new_res)
{
	WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

} // namespace tarvo
