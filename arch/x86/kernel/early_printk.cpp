// The early boot consoles: a VGA text screen, a polled 16550 UART (legacy
// port, or on a PCI device), the Xen console, and the "earlyprintk" option
// that selects them.
#include <asm/cpufeature.h>
#include <asm/hypervisor_hooks.h>
#include <asm/io.h>
#include <asm/page_types.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <tarvo/console.h>
#include <tarvo/kstrtox.h>
#include <tarvo/string.h>

namespace tarvo {

// --- VGA text screen -------------------------------------------------------

static constexpr unsigned long VGA_TEXT_PHYS = 0xb8000;
static constexpr u16 VGA_BLANK = 0x0720;
static constexpr u16 VGA_ATTRIBUTE = 0x07;

int bootcon_vga_cols = 80;
int bootcon_vga_rows = 25;
int bootcon_vga_y = 25; // so that the first character scrolls
int bootcon_vga_x;

static volatile u16* vga_cells()
{
	return reinterpret_cast<volatile u16*>(PAGE_OFFSET + VGA_TEXT_PHYS);
}

static void vga_scroll()
{
	volatile u16* cells = vga_cells();
	for (int row = 1; row < bootcon_vga_rows; row++)
		for (int col = 0; col < bootcon_vga_cols; col++)
			cells[(row - 1) * bootcon_vga_cols + col] = cells[row * bootcon_vga_cols + col];
	for (int col = 0; col < bootcon_vga_cols; col++)
		cells[(bootcon_vga_rows - 1) * bootcon_vga_cols + col] = VGA_BLANK;
	bootcon_vga_y = bootcon_vga_rows - 1;
}

void bootcon_vga_write(console*, const char* text, u32 count)
{
	for (u32 i = 0; i < count && text[i]; i++) {
		char c = text[i];
		if (bootcon_vga_y >= bootcon_vga_rows)
			vga_scroll();
		if (c == '\n') {
			bootcon_vga_x = 0;
			bootcon_vga_y++;
		} else if (c != '\r') {
			vga_cells()[bootcon_vga_y * bootcon_vga_cols + bootcon_vga_x] =
				static_cast<u16>((VGA_ATTRIBUTE << 8) | static_cast<u8>(c));
			if (++bootcon_vga_x >= bootcon_vga_cols) {
				bootcon_vga_x = 0;
				bootcon_vga_y++;
			}
		}
	}
}

// --- Polled UART ---------------------------------------------------------

enum uart_reg : unsigned int {
	UART_TX = 0,  // transmit holding / divisor low
	UART_IER = 1, // interrupt enable / divisor high
	UART_FCR = 2,
	UART_LCR = 3,
	UART_MCR = 4,
	UART_LSR = 5,
};
static constexpr u8 UART_LCR_DLAB = 0x80;
static constexpr u8 UART_LSR_THRE = 0x20;
static constexpr unsigned long DEFAULT_BAUD = 9600;
static constexpr unsigned long UART_BASE_CLOCK = 115200;
static constexpr u16 legacy_serial_ports[] = { 0x3f8, 0x2f8 };

unsigned long bootcon_serial_base = 0x3f8;

static u8 serial_port_in(unsigned long base, unsigned int reg) { return inb(static_cast<u16>(base + reg)); }

static void serial_port_out(unsigned long base, unsigned int reg, u8 v)
{
	outb(v, static_cast<u16>(base + reg));
}

// A memory-mapped UART: 32-bit registers, 4 bytes apart.
static u8 serial_mmio_in(unsigned long base, unsigned int reg)
{
	return static_cast<u8>(*reinterpret_cast<volatile u32*>(base + 4 * reg));
}

static void serial_mmio_out(unsigned long base, unsigned int reg, u8 v)
{
	*reinterpret_cast<volatile u32*>(base + 4 * reg) = v;
}

u8 (*bootcon_serial_in)(unsigned long base, unsigned int reg) = serial_port_in;
void (*bootcon_serial_out)(unsigned long base, unsigned int reg, u8 v) = serial_port_out;

void bootcon_serial_putc(u8 c)
{
	// Bounded, so that an absent UART cannot stop the boot.
	for (unsigned int polls = 0; polls < 0xffff; polls++) {
		if (bootcon_serial_in(bootcon_serial_base, UART_LSR) & UART_LSR_THRE)
			break;
		cpu_relax();
	}
	bootcon_serial_out(bootcon_serial_base, UART_TX, c);
}

void bootcon_serial_write(console*, const char* text, u32 count)
{
	for (u32 i = 0; i < count && text[i]; i++) {
		if (text[i] == '\n')
			bootcon_serial_putc('\r');
		bootcon_serial_putc(static_cast<u8>(text[i]));
	}
}

void bootcon_uart_program(unsigned long divisor)
{
	unsigned long base = bootcon_serial_base;
	bootcon_serial_out(base, UART_LCR, 0x03); // 8 data bits, no parity, 1 stop bit
	bootcon_serial_out(base, UART_IER, 0);
	bootcon_serial_out(base, UART_FCR, 0);
	bootcon_serial_out(base, UART_MCR, 0x03); // DTR and RTS
	u8 lcr = bootcon_serial_in(base, UART_LCR);
	bootcon_serial_out(base, UART_LCR, lcr | UART_LCR_DLAB);
	bootcon_serial_out(base, UART_TX, static_cast<u8>(divisor));
	bootcon_serial_out(base, UART_IER, static_cast<u8>(divisor >> 8));
	bootcon_serial_out(base, UART_LCR, lcr & ~UART_LCR_DLAB);
}

void bootcon_serial_setup(const char* text)
{
	if (*text == ',')
		text++;
	if (*text) {
		if (!strncmp(text, "0x", 2)) {
			bootcon_serial_base = simple_strtoul(text, nullptr, 16);
		} else {
			if (!strncmp(text, "ttyS", 4))
				text += 4;
			char* end;
			unsigned long port = simple_strtoul(text, &end, 10);
			if (end == text || port > 1)
				port = 0;
			bootcon_serial_base = legacy_serial_ports[port];
		}
		const char* comma = strchr(text, ',');
		text = comma ? comma + 1 : text + strlen(text);
	}

	char* end;
	unsigned long baud = simple_strtoul(text, &end, 0);
	if (end == text || baud == 0)
		baud = DEFAULT_BAUD;

	bootcon_serial_in = serial_port_in;
	bootcon_serial_out = serial_port_out;
	bootcon_uart_program(UART_BASE_CLOCK / baud);
}

// --- A 16550 on a PCI device ------------------------------------------------

constexpr u8 PCI_COMMAND = 0x04;
constexpr u8 PCI_CLASS_REVISION = 0x08;
constexpr u8 PCI_BASE_ADDRESS_0 = 0x10;
constexpr u16 PCI_COMMAND_IO = 0x1;
constexpr u16 PCI_COMMAND_MEMORY = 0x2;
constexpr u32 PCI_CLASS_COMMUNICATION_SERIAL = 0x0700;
constexpr u32 PCI_CLASS_COMMUNICATION_MODEM = 0x0703;
constexpr u32 PCI_PROGIF_16550 = 2;

static bool parse_hex(const char** text, unsigned long* value)
{
	char* end;
	*value = simple_strtoul(*text, &end, 16);
	if (end == *text)
		return false;
	*text = end;
	return true;
}

// Text after "pciserial": [","] ["force,"] bus ":" device "." function
// [","] ["nocfg" | speed], numbers of the address in hexadecimal.
void bootcon_pciserial_setup(const char* text)
{
	if (!*text)
		return;
	if (*text == ',')
		text++;
	bool force = false;
	if (!strncmp(text, "force,", 6)) {
		force = true;
		text += 6;
	}
	unsigned long bus, slot, func;
	if (!parse_hex(&text, &bus) || *text++ != ':')
		return;
	if (!parse_hex(&text, &slot) || *text++ != '.')
		return;
	if (!parse_hex(&text, &func))
		return;
	u8 b = static_cast<u8>(bus), d = static_cast<u8>(slot), f = static_cast<u8>(func);

	u16 cmd = read_pci_config_16(b, d, f, PCI_COMMAND);
	u32 classcode = read_pci_config(b, d, f, PCI_CLASS_REVISION);
	u32 bar0 = read_pci_config(b, d, f, PCI_BASE_ADDRESS_0);
	u32 device_class = classcode >> 16;
	if (!force && ((device_class != PCI_CLASS_COMMUNICATION_SERIAL &&
			device_class != PCI_CLASS_COMMUNICATION_MODEM) ||
		       ((classcode >> 8) & 0xff) != PCI_PROGIF_16550))
		return;

	if (bar0 & 1) {
		bootcon_serial_base = bar0 & ~3u;
		bootcon_serial_in = serial_port_in;
		bootcon_serial_out = serial_port_out;
		cmd |= PCI_COMMAND_IO;
	} else {
		// Until early I/O remapping exists the registers are reached
		// through the direct map, which the early page tables provide.
		bootcon_serial_base = PAGE_OFFSET + (bar0 & ~0xfu);
		bootcon_serial_in = serial_mmio_in;
		bootcon_serial_out = serial_mmio_out;
		cmd |= PCI_COMMAND_MEMORY;
	}
	write_pci_config_16(b, d, f, PCI_COMMAND, cmd);

	if (*text == ',')
		text++;
	if (!strcmp(text, "nocfg"))
		return;
	unsigned long baud = DEFAULT_BAUD;
	if (*text) {
		char* end;
		baud = simple_strtoul(text, &end, 0);
		if (end == text || *end || baud == 0)
			baud = DEFAULT_BAUD;
	}
	bootcon_uart_program(UART_BASE_CLOCK / baud);
}

// --- The Xen console ----------------------------------------------------------

constexpr unsigned long XEN_HYPERCALL_CONSOLE_IO = 18;
constexpr unsigned long XEN_CONSOLEIO_WRITE = 0;

// The hypervisor's signature in the hypervisor CPUID range.
static bool running_on_xen()
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax, ebx, ecx, edx;
		asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(base), "c"(0));
		char sig[13];
		__builtin_memcpy(sig, &ebx, 4);
		__builtin_memcpy(sig + 4, &ecx, 4);
		__builtin_memcpy(sig + 8, &edx, 4);
		sig[12] = '\0';
		if (!strcmp(sig, "XenVMMXenVMM") && eax - base >= 2)
			return true;
	}
	return false;
}

static void xen_console_write(console*, const char* text, u32 count)
{
	if (!xen_hypercall)
		xen_hypercall_select();
	xen_hypercall(XEN_HYPERCALL_CONSOLE_IO, XEN_CONSOLEIO_WRITE, count, reinterpret_cast<unsigned long>(text));
}

// --- The "earlyprintk" option ------------------------------------------------

static console early_vga_console = {
	.name = "earlyvga",
	.write = bootcon_vga_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static console early_xen_console = {
	.name = "xenboot",
	.write = xen_console_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static console early_serial_console = {
	.name = "earlyser",
	.write = bootcon_serial_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static console* early_console;

static void early_console_register(console* con, bool keep)
{
	if (early_console)
		return;
	early_console = con;
	if (keep)
		con->flags &= ~CON_BOOT;
	else
		con->flags |= CON_BOOT;
	register_console(con);
}

int early_console_option(const char* value)
{
	if (!value || early_console)
		return 0;
	bool keep = strstr(value, "keep") != nullptr;

	for (const char* p = value; *p; p++) {
		if (!strncmp(p, "serial", 6)) {
			const char* rest = p + 6;
			bootcon_serial_setup(rest);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(rest, ",ttyS", 5))
				rest += 5;
			p = rest - 1; // the loop steps onto `rest`
		} else if (!strncmp(p, "ttyS", 4)) {
			bootcon_serial_setup(p + 4);
			early_console_register(&early_serial_console, keep);
		} else if (!strncmp(p, "pciserial", 9)) {
			bootcon_pciserial_setup(p + 9);
			early_console_register(&early_serial_console, keep);
			p += 8; // the loop steps past the word
		} else if (!strncmp(p, "vga", 3)) {
			const screen_info& si = boot_params.screen_info;
			if (si.orig_video_isVGA == 1) {
				bootcon_vga_cols = si.orig_video_cols;
				bootcon_vga_rows = si.orig_video_lines;
				bootcon_vga_y = si.orig_y;
				early_console_register(&early_vga_console, keep);
			}
		} else if (!strncmp(p, "xen", 3)) {
			// Hypercalls outside Xen fault: the console exists only there.
			if (running_on_xen())
				early_console_register(&early_xen_console, keep);
		}
	}
	return 0;
}

} // namespace tarvo
