// The hardware random-source core's ties to the device model: the
// attribute files of /dev/hwrng's device and registration tied to a
// device's managed resources.
#include <tarvo/bug.h>
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/hw_random.h>
#include <tarvo/sysfs.h>

#include "hwrng_internal.h"

namespace tarvo {

namespace {

// ---- the device's attribute files ----------------------------------------------------------

ssize_t rng_current_show(device*, device_attribute*, char* buf) { return hwrng_current_show(buf); }
ssize_t rng_current_store(device*, device_attribute*, const char* buf, size_t count)
{
	return hwrng_current_store(buf, count);
}
ssize_t rng_available_show(device*, device_attribute*, char* buf) { return hwrng_available_show(buf); }
ssize_t rng_selected_show(device*, device_attribute*, char* buf) { return hwrng_selected_show(buf); }
ssize_t rng_quality_show(device*, device_attribute*, char* buf) { return hwrng_quality_show(buf); }
ssize_t rng_quality_store(device*, device_attribute*, const char* buf, size_t count)
{
	return hwrng_quality_store(buf, count);
}

device_attribute rng_current_attr = { { "rng_current", 0644 }, rng_current_show, rng_current_store };
device_attribute rng_available_attr = { { "rng_available", 0444 }, rng_available_show, nullptr };
device_attribute rng_selected_attr = { { "rng_selected", 0444 }, rng_selected_show, nullptr };
device_attribute rng_quality_attr = { { "rng_quality", 0644 }, rng_quality_show, rng_quality_store };
sysfs_attr* rng_attrs[] = { &rng_current_attr.attr, &rng_available_attr.attr, &rng_selected_attr.attr,
			    &rng_quality_attr.attr, nullptr };
sysfs_attr_group rng_attr_group = { .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
				    .attrs = rng_attrs, .bin_attrs = nullptr };

} // namespace

const void* const hwrng_attr_groups[] = { &rng_attr_group, nullptr };

namespace {

void devm_hwrng_release(device*, void* res) { hwrng_unregister(*static_cast<hwrng_source**>(res)); }

int devm_hwrng_match(device*, void* res, void* data) { return *static_cast<hwrng_source**>(res) == data; }

} // namespace

int devm_hwrng_register(device* dev, hwrng_source* rng)
{
	auto* slot = static_cast<hwrng_source**>(
		__devres_alloc_node(devm_hwrng_release, sizeof(hwrng_source*), GFP_KERNEL, -1, "devm_hwrng_release"));
	if (!slot)
		return -ENOMEM;
	int err = hwrng_register(rng);
	if (err) {
		devres_free(slot);
		return err;
	}
	*slot = rng;
	devres_add(dev, slot);
	return 0;
}

void devm_hwrng_unregister(device* dev, hwrng_source* rng)
{
	WARN_ON(devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng));
}

} // namespace tarvo
