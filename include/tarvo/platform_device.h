// The platform bus: devices that no bus protocol discovers (described by
// firmware tables, made by board code or by other drivers), each with a
// name, an instance number and a list of resources.
#pragma once

#include <tarvo/device.h>
#include <tarvo/ioport.h>

namespace tarvo {

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr size_t PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct platform_device {
	const char* name;
	int id;
	bool id_auto;
	device dev;
	u64 platform_dma_mask;
	u32 num_resources;
	resource_range* resource; // owned array
	const platform_device_id* id_entry;
	char* driver_override; // matches only the driver of this name; owned
};

struct platform_driver {
	int (*probe)(platform_device* pdev);
	void (*remove)(platform_device* pdev);
	void (*shutdown)(platform_device* pdev);
	device_driver driver;
	const platform_device_id* id_table; // ends with an empty name
	bool prevent_deferred_probe;
	bool driver_managed_dma;
};

struct platform_device_info {
	device* parent;
	fwnode_handle* fwnode;
	const char* name;
	int id;
	const resource_range* res;
	unsigned int num_res;
	const void* data;
	size_t size_data;
	u64 dma_mask;
};

extern const bus_type platform_bus_type;
extern device platform_bus; // /sys/devices/platform

[[nodiscard]] inline platform_device* to_platform_device(device* dev) { return entry_of(dev, platform_device, dev); }
[[nodiscard]] inline platform_driver* to_platform_driver(const device_driver* drv)
{
	return entry_of(const_cast<device_driver*>(drv), platform_driver, driver);
}
inline void* platform_get_drvdata(const platform_device* pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }

// Devices. The unregistering calls accept null and error pointers.
[[nodiscard]] platform_device* platform_device_alloc(const char* name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device* pdev, const resource_range* res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
[[nodiscard]] int platform_device_add(platform_device* pdev);
[[nodiscard]] int platform_device_register(platform_device* pdev);
void platform_device_del(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
void platform_device_put(platform_device* pdev);
[[nodiscard]] platform_device* platform_device_register_full(const platform_device_info* info);
[[nodiscard]] int platform_add_devices(platform_device** devs, int num);
[[nodiscard]] inline platform_device* platform_device_register_simple(const char* name, int id,
								      const resource_range* res, unsigned int num)
{
	const platform_device_info info = {nullptr, nullptr, name, id, res, num, nullptr, 0, 0};
	return platform_device_register_full(&info);
}

// Resources and interrupts.
[[nodiscard]] resource_range* platform_get_resource(platform_device* pdev, unsigned long type, unsigned int n);
[[nodiscard]] resource_range* platform_get_mem_or_io(platform_device* pdev, unsigned int n);
[[nodiscard]] resource_range* platform_get_resource_byname(platform_device* pdev, unsigned long type,
							   const char* name);
[[nodiscard]] int platform_get_irq_optional(platform_device* pdev, unsigned int n);
[[nodiscard]] int platform_get_irq(platform_device* pdev, unsigned int n);
[[nodiscard]] int platform_irq_count(platform_device* pdev);
[[nodiscard]] int platform_get_irq_byname_optional(platform_device* pdev, const char* name);
[[nodiscard]] int platform_get_irq_byname(platform_device* pdev, const char* name);

// Drivers.
[[nodiscard]] int platform_driver_register(platform_driver* drv);
void platform_driver_unregister(platform_driver* drv);
[[nodiscard]] int platform_register_drivers(platform_driver* const* drivers, unsigned int count);
void platform_unregister_drivers(platform_driver* const* drivers, unsigned int count);
[[nodiscard]] int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*));
[[nodiscard]] device* platform_find_device_by_driver(device* start, const device_driver* drv);

[[nodiscard]] int platform_bus_init();

} // namespace tarvo
