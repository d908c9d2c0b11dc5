// The "earlycon" early console: a table of early console kinds, matched by
// name, set up on a port described only by an address.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>

#include "earlycon.h"
#include "internal.h"

namespace tarvo {

namespace {

int uart_shift2_setup(earlycon_device* device, const char* options)
{
	device->port.reg_spacing_shift = 2;
	return early_serial8250_setup(device, options);
}

// Entries with a compatible text are matched by name only in the second
// pass. The hypervisor and frame-buffer early consoles are not built.
constexpr earlycon_id earlycon_table[] = {
	{ "uart", "mrvl,pxa-uart", uart_shift2_setup },
	{ "uart", "mrvl,mmp-uart", uart_shift2_setup },
	{ "uart", "intel,xscale-uart", uart_shift2_setup },
	{ "uart", "snps,dw-apb-uart", early_serial8250_setup },
	{ "uart", "nvidia,tegra20-uart", early_serial8250_setup },
	{ "ns16550a", "ns16550a", early_serial8250_setup },
	{ "ns16550", "ns16550", early_serial8250_setup },
	{ "uart", "", early_serial8250_setup },
	{ "uart8250", "", early_serial8250_setup },
};

constexpr u32 DEFAULT_UARTCLK = 1843200;

console early_con = { .name = "", .flags = CON_PRINTBUFFER, .index = -1 };
earlycon_device early_device;

const earlycon_id* find_entry(const char* text)
{
	for (int pass = 0; pass < 2; pass++) {
		for (const earlycon_id& id : earlycon_table) {
			if (pass == 0 && id.compatible[0])
				continue;
			size_t len = strlen(id.name);
			if (!strncmp(text, id.name, len) && (text[len] == '\0' || text[len] == ','))
				return &id;
		}
	}
	return nullptr;
}

u8 shift_for(u8 io_type)
{
	switch (io_type) {
	case io_mem32:
	case io_mem32be:
		return 2;
	case io_mem16:
		return 1;
	default:
		return 0;
	}
}

// Takes the address part apart; false when it is not one. *setup_options
// stays the text when the parser rejects it.
bool parse_port(earlycon_device* device, char* options)
{
	uart_port* port = &device->port;
	u8 io_type;
	u64 address;
	char* rest;
	if (uart_parse_earlycon(options, &io_type, &address, &rest))
		return false;
	port->io_type = io_type;
	if (io_type == io_port)
		port->io_port_base = static_cast<unsigned long>(address);
	else
		port->phys_base = address;
	port->reg_spacing_shift = shift_for(io_type);
	if (rest) {
		char* end;
		device->baud = static_cast<u32>(simple_strtoul(rest, &end, 0));
		if (*end == ',') {
			char* clk_end;
			unsigned long clk = simple_strtoul(end + 1, &clk_end, 0);
			if (clk_end == end + 1)
				pr_warn("earlycon: [%s] unsupported earlycon uart clkrate option\n", rest);
			else
				port->uartclk = static_cast<u32>(clk);
		}
		size_t len = strcspn(rest, " ");
		if (len >= sizeof(device->options))
			len = sizeof(device->options) - 1;
		memcpy(device->options, rest, len);
		device->options[len] = '\0';
	}
	return true;
}

// The console name is the entry's name without its trailing digits; the
// digits are its index.
void name_console(console* con, const char* name)
{
	size_t len = strlen(name);
	while (len && isdigit(name[len - 1]))
		len--;
	memcpy(con->name, name, len);
	con->name[len] = '\0';
	con->index = name[len] ? static_cast<s16>(simple_strtoul(name + len, nullptr, 10)) : 0;
}

bool early_console_registered()
{
	console_list_lock();
	bool found = false;
	for_each_console(c) {
		if (c == &early_con)
			found = true;
	}
	console_list_unlock();
	return found;
}

} // namespace

int earlycon_setup(char* text)
{
	if (!text || !*text)
		return -EINVAL;
	if (early_console_registered())
		return -EALREADY;
	const earlycon_id* id = find_entry(text);
	if (!id)
		return -ENOENT;

	early_device = earlycon_device{};
	early_device.con = &early_con;
	char* options = text[strlen(id->name)] == ',' ? text + strlen(id->name) + 1 : nullptr;
	const char* setup_options = options;
	if (options && parse_port(&early_device, options)) {
		setup_options = nullptr;
		// Registers behind memory need an uncached boot-time mapping slot,
		// which arrives with the fixed mappings.
		if (early_device.port.io_type != io_port)
			return -EINVAL;
	}
	if (!early_device.port.uartclk)
		early_device.port.uartclk = DEFAULT_UARTCLK;

	name_console(&early_con, id->name);
	early_con.driver_data = &early_device;
	int err = id->setup(&early_device, setup_options);
	pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", early_con.name, early_con.index,
		early_device.port.io_port_base, early_device.options);
	if (err)
		return err;
	if (!early_con.write)
		return -ENODEV;
	early_con.flags = CON_PRINTBUFFER | CON_BOOT;
	register_console(&early_con);
	return 0;
}

int earlycon_param(char* value)
{
	if (!value || !*value)
		return 0; // the firmware-table early console is not built
	int err = earlycon_setup(value);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}

} // namespace tarvo
