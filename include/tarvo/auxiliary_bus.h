// The auxiliary bus: a parent driver splits its hardware into functions,
// devices named "<module>.<function>.<id>", that other drivers bind to by
// "<module>.<function>".
#pragma once

#include <tarvo/device.h>
#include <tarvo/mutex.h>
#include <tarvo/xarray.h>

namespace tarvo {

constexpr size_t AUXILIARY_NAME_SIZE = 32;

struct auxiliary_device_id {
	char name[AUXILIARY_NAME_SIZE];
	unsigned long driver_data;
};

struct auxiliary_device {
	device dev; // the creator sets parent and release
	const char* name;
	u32 id;
	struct {
		xarray irqs; // interrupt number -> its file
		mutex lock;  // guards making the "irqs" directory
		bool irq_dir_exists;
	} sysfs;
};

struct auxiliary_driver {
	int (*probe)(auxiliary_device* auxdev, const auxiliary_device_id* id);
	void (*remove)(auxiliary_device* auxdev);
	void (*shutdown)(auxiliary_device* auxdev);
	const char* name;
	device_driver driver;
	const auxiliary_device_id* id_table; // ends with an empty name
};

extern const bus_type auxiliary_bus_type;

[[nodiscard]] inline auxiliary_device* to_auxiliary_dev(device* dev) { return entry_of(dev, auxiliary_device, dev); }

[[nodiscard]] int auxiliary_device_init(auxiliary_device* auxdev);
[[nodiscard]] int __auxiliary_device_add(auxiliary_device* auxdev, const char* modname);
[[nodiscard]] inline int auxiliary_device_add(auxiliary_device* auxdev, const char* modname)
{
	return __auxiliary_device_add(auxdev, modname);
}
inline void auxiliary_device_uninit(auxiliary_device* auxdev) { put_device(&auxdev->dev); }
inline void auxiliary_device_delete(auxiliary_device* auxdev) { device_del(&auxdev->dev); }
[[nodiscard]] device* auxiliary_find_device(device* start, const void* data, int (*match)(device*, const void*));

[[nodiscard]] int __auxiliary_driver_register(auxiliary_driver* auxdrv, const char* modname);
void auxiliary_driver_unregister(auxiliary_driver* auxdrv);

[[nodiscard]] int auxiliary_device_sysfs_irq_add(auxiliary_device* auxdev, int irq);
void auxiliary_device_sysfs_irq_remove(auxiliary_device* auxdev, int irq);

[[nodiscard]] int auxiliary_bus_init();

} // namespace tarvo
