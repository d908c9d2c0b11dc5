// PCI configuration space through the legacy ports 0xcf8/0xcfc, usable
// before the PCI subsystem exists.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 value);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 value);

} // namespace tarvo
