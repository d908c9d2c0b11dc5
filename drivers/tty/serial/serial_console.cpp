// Helpers that every serial console uses: writing text, and parsing the
// option and address parts of console arguments.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/serial_core.h>
#include <tarvo/string.h>

namespace tarvo {

void uart_console_write(uart_port* port, const char* text, u32 count, void (*put_char)(uart_port*, unsigned char))
{
	for (u32 i = 0; i < count; i++) {
		if (text[i] == '\n')
			put_char(port, '\r');
		put_char(port, static_cast<unsigned char>(text[i]));
	}
}

void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow)
{
	const char* s = options;
	*baud = static_cast<int>(simple_strtoul(s, nullptr, 10));
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_parse_earlycon(char* text, u8* io_type, u64* address, char** options)
{
	static constexpr struct {
		const char* prefix;
		u8 type;
	} prefixes[] = {
		{ "mmio,", io_mem8 },	   { "mmio16,", io_mem16 },	   { "mmio32,", io_mem32 },
		{ "mmio32be,", io_mem32be }, { "mmio32native,", io_mem32 }, { "io,", io_port },
	};
	bool found = false;
	for (const auto& p : prefixes) {
		size_t len = strlen(p.prefix);
		if (!strncmp(text, p.prefix, len)) {
			*io_type = p.type;
			text += len;
			found = true;
			break;
		}
	}
	if (!found) {
		if (strncmp(text, "0x", 2))
			return -EINVAL;
		*io_type = io_mem8;
	}
	*address = simple_strtoull(text, nullptr, 0);
	char* comma = strchr(text, ',');
	*options = comma ? comma + 1 : nullptr;
	return 0;
}

unsigned int uart_get_divisor(const uart_port* port, unsigned int baud)
{
	if (!baud)
		return 0;
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}

} // namespace tarvo
