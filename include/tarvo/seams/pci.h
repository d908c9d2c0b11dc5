// What the MSI core asks of PCI, which does not exist yet: whether a device
// is a PCI device with MSI (single-group) or MSI-X enabled. Weak references;
// absent, no device is a PCI device.
#pragma once

namespace tarvo {

struct device;

__attribute__((weak)) bool dev_pci_msi_enabled(const device* dev);
__attribute__((weak)) bool dev_pci_msix_enabled(const device* dev);

} // namespace tarvo
