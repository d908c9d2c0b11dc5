// What the interrupt core and the formatter use of the parts of the device
// model that do not exist yet: firmware nodes, the MSI fields of devices,
// runtime power and the wake-up report. The functions are weak references:
// while those parts are absent they are null and callers take the
// documented fall-back.
//
// The firmware-node record is the device model's; until it arrives it is
// given here with the one field the interrupt core needs, so that
// controller identities (<tarvo/irqdomain.h>) can embed a node.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct device;
struct fwnode_handle;
struct irq_domain;
struct msi_device_data;

struct fwnode_operations {
	const char* (*get_name)(const fwnode_handle* fwnode);
};

struct fwnode_handle {
	const fwnode_operations* ops;
};

// Firmware nodes: name, references, the "initialised" mark, and the two
// kinds whose names interrupt domains format with "%pfw".
__attribute__((weak)) const char* fwnode_get_name(const fwnode_handle* node);
__attribute__((weak)) fwnode_handle* fwnode_handle_get(fwnode_handle* node);
__attribute__((weak)) void fwnode_handle_put(fwnode_handle* node);
__attribute__((weak)) void fwnode_dev_initialized(fwnode_handle* node, bool initialized);
__attribute__((weak)) bool is_acpi_device_node(const fwnode_handle* node);
__attribute__((weak)) bool is_software_node(const fwnode_handle* node);
// The name's prefix, and the ancestors that %pfwf prints.
__attribute__((weak)) const char* fwnode_get_name_prefix(const fwnode_handle* node);
__attribute__((weak)) unsigned int fwnode_count_parents(const fwnode_handle* node);
__attribute__((weak)) fwnode_handle* fwnode_get_nth_parent(fwnode_handle* node, unsigned int depth);

// Devices: the firmware node, and the MSI fields of the device record: the
// parent MSI domain assigned by the bus and the MSI core's per-device data.
__attribute__((weak)) fwnode_handle* dev_fwnode(const device* dev);
__attribute__((weak)) irq_domain* dev_get_msi_domain(const device* dev);
__attribute__((weak)) msi_device_data* dev_msi_data(const device* dev);
__attribute__((weak)) void dev_set_msi_data(device* dev, msi_device_data* data);

// Runtime power of a domain's power-management device: resume taking a
// usage reference (0, positive or a negative error); drop it with an
// asynchronous idle request.
__attribute__((weak)) int __pm_runtime_resume(device* dev, int rpmflags);
__attribute__((weak)) int __pm_runtime_idle(device* dev, int rpmflags);
__attribute__((weak)) void pm_runtime_put_noidle(device* dev);
constexpr int RPM_ASYNC = 0x01;
constexpr int RPM_GET_PUT = 0x04;

// Records the interrupt that woke the system and aborts a suspend in progress.
__attribute__((weak)) void pm_wakeup_irq_report(unsigned int irq);
// A wake-up event is pending (it ends the task freezer's loop).
__attribute__((weak)) bool pm_wakeup_pending();

} // namespace tarvo
