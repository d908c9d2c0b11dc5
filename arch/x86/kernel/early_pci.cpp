// Configuration mechanism 1: the address of the register goes to port
// 0xcf8, the data moves through 0xcfc. Only the boot CPU uses it, early.
#include <asm/io.h>
#include <asm/pci-direct.h>

namespace tarvo {

constexpr u16 PCI_CONF_ADDRESS = 0xcf8;
constexpr u16 PCI_CONF_DATA = 0xcfc;

static u32 conf_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | (static_cast<u32>(bus) << 16) | (static_cast<u32>(slot & 0x1f) << 11) |
	       (static_cast<u32>(func & 7) << 8) | (offset & 0xfc);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf_address(bus, slot, func, offset), PCI_CONF_ADDRESS);
	return inl(PCI_CONF_DATA);
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf_address(bus, slot, func, offset), PCI_CONF_ADDRESS);
	return inw(static_cast<u16>(PCI_CONF_DATA + (offset & 2)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 value)
{
	outl(conf_address(bus, slot, func, offset), PCI_CONF_ADDRESS);
	outw(value, static_cast<u16>(PCI_CONF_DATA + (offset & 2)));
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 value)
{
	outl(conf_address(bus, slot, func, offset), PCI_CONF_ADDRESS);
	outb(value, static_cast<u16>(PCI_CONF_DATA + (offset & 3)));
}

} // namespace tarvo
