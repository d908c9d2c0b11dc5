// Serial console helpers and the "earlycon" early console, against a model
// of a 16550's registers (and of a port where no UART answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/serial_8250.h>

#include "../../../kernel/printk/earlycon.h"
#include "../../../kernel/printk/internal.h"

namespace tarvo {
namespace {

// The register file behind every port of this test.
struct uart_model {
	u8 regs[8];
	u8 dll, dlm;
	bool present = true;
	long lsr_reads;
	std::string sent;
} model;

bool dlab() { return model.regs[UART_LCR] & UART_LCR_DLAB; }

} // namespace

u32 serial8250_in(uart_port* port, int offset)
{
	(void)port;
	if (offset == UART_LSR) {
		model.lsr_reads++;
		return model.present ? UART_LSR_BOTH_EMPTY : 0;
	}
	if (dlab() && offset == UART_DLL)
		return model.dll;
	if (dlab() && offset == UART_DLM)
		return model.dlm;
	return model.regs[offset];
}

void serial8250_out(uart_port* port, int offset, u32 value)
{
	(void)port;
	if (dlab() && offset == UART_DLL)
		model.dll = static_cast<u8>(value);
	else if (dlab() && offset == UART_DLM)
		model.dlm = static_cast<u8>(value);
	else if (offset == UART_TX)
		model.sent += static_cast<char>(value);
	else
		model.regs[offset] = static_cast<u8>(value);
}

namespace {

TEST(Serial, ParseOptions)
{
	const struct {
		const char* text;
		int baud, parity, bits, flow;
	} cases[] = {
		{ "115200n8", 115200, 'n', 8, 'x' },
		{ "9600", 9600, 'x', 0, 'x' },
		{ "38400e7r", 38400, 'e', 7, 'r' },
	};
	for (const auto& c : cases) {
		int baud = 0, parity = 'x', bits = 0, flow = 'x';
		uart_parse_options(c.text, &baud, &parity, &bits, &flow);
		EXPECT_EQ(baud, c.baud) << c.text;
		EXPECT_EQ(parity, c.parity) << c.text;
		EXPECT_EQ(bits, c.bits) << c.text;
		EXPECT_EQ(flow, c.flow) << c.text;
	}
}

TEST(Serial, ParseEarlyconAddress)
{
	const struct {
		const char* text;
		int result;
		u8 io_type;
		u64 address;
		const char* options;
	} cases[] = {
		{ "io,0x3f8,115200n8", 0, io_port, 0x3f8, "115200n8" },
		{ "0xfe000000", 0, io_mem8, 0xfe000000, nullptr },
		{ "mmio32native,0x1000", 0, io_mem32, 0x1000, nullptr },
		{ "mmio32be,0x2000,9600", 0, io_mem32be, 0x2000, "9600" },
		{ "mmio16,0x3000", 0, io_mem16, 0x3000, nullptr },
		{ "mmio,010", 0, io_mem8, 8, nullptr },
		{ "pio,0x3f8", -EINVAL, 0, 0, nullptr },
	};
	for (const auto& c : cases) {
		char text[64];
		strcpy(text, c.text);
		u8 io_type = 0;
		u64 address = 0;
		char* options = reinterpret_cast<char*>(1);
		ASSERT_EQ(uart_parse_earlycon(text, &io_type, &address, &options), c.result) << c.text;
		if (c.result)
			continue;
		EXPECT_EQ(io_type, c.io_type) << c.text;
		EXPECT_EQ(address, c.address) << c.text;
		if (c.options)
			EXPECT_STREQ(options, c.options);
		else
			EXPECT_EQ(options, nullptr);
	}
}

TEST(Serial, DivisorAndConsoleWrite)
{
	uart_port port{};
	port.uartclk = 1843200;
	EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
	EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
	EXPECT_EQ(uart_get_divisor(&port, 0), 0u);

	static std::string out;
	out.clear();
	uart_console_write(&port, "a\nb", 3, [](uart_port*, unsigned char c) { out += static_cast<char>(c); });
	EXPECT_EQ(out, "a\r\nb");
}

std::vector<std::string> logged_lines()
{
	std::vector<std::string> lines;
	char buf[1024];
	log_record_info info;
	log_record rec{ &info, buf, sizeof(buf) };
	for (u64 seq = 0; log_ring_read_valid(log_current_ring, seq, &rec); seq = info.seq + 1)
		lines.emplace_back(buf, info.text_len);
	return lines;
}

TEST(Earlycon, NamesTheConsoleAndProgramsThePort)
{
	model = uart_model{};
	char bad_name[] = "ns16550x";
	EXPECT_EQ(earlycon_setup(bad_name), -ENOENT);
	EXPECT_EQ(earlycon_param(bad_name), 0);
	char empty[] = "";
	EXPECT_EQ(earlycon_setup(empty), -EINVAL);

	char value[] = "uart8250,io,0x3f8,115200n8";
	ASSERT_EQ(earlycon_setup(value), 0);
	EXPECT_EQ(model.regs[UART_LCR], UART_LCR_WLEN8);
	EXPECT_EQ(model.regs[UART_MCR], UART_MCR_DTR | UART_MCR_RTS);
	EXPECT_EQ(model.dll, 1);
	EXPECT_EQ(model.dlm, 0);

	// The console "uart" with index 8250 prints the log from its start.
	std::vector<std::string> lines = logged_lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "printk: legacy bootconsole [uart8250] enabled");
	EXPECT_NE(std::find(lines.begin(), lines.end(), "earlycon: uart8250 at I/O port 0x3f8 (options '115200n8')"),
		  lines.end());
	EXPECT_NE(model.sent.find("earlycon: uart8250 at I/O port 0x3f8 (options '115200n8')\r\n"), std::string::npos);

	// A second request is ignored.
	char again[] = "uart,io,0x2f8";
	EXPECT_EQ(earlycon_setup(again), -EALREADY);
	EXPECT_EQ(earlycon_param(again), 0);
}

TEST(Earlycon, AnAbsentUartCannotStopPrinting)
{
	char value[] = "uart8250,io,0x3f8,115200n8";
	int err = earlycon_setup(value);
	ASSERT_TRUE(err == 0 || err == -EALREADY);
	model.present = false;
	model.lsr_reads = 0;
	pr_info("nobody listens\n");
	// Every character waited, but only a bounded number of reads.
	EXPECT_GT(model.lsr_reads, 0);
	EXPECT_LE(model.lsr_reads, 100000L * 64);
	model.present = true;
}

TEST(Earlycon, BaudZeroKeepsTheLineSettings)
{
	earlycon_device device{};
	console con{};
	device.con = &con;
	device.port.io_port_base = 0x3f8;
	device.port.uartclk = 1843200;
	model = uart_model{};
	model.regs[UART_LCR] = 0x1b;
	model.regs[UART_IER] = 0x4f;
	ASSERT_EQ(early_serial8250_setup(&device, nullptr), 0);
	EXPECT_EQ(model.regs[UART_LCR], 0x1b);
	EXPECT_EQ(model.regs[UART_IER], UART_IER_UUE);
	EXPECT_EQ(model.regs[UART_MCR], 0);
	EXPECT_NE(con.write, nullptr);

	earlycon_device no_port{};
	no_port.con = &con;
	EXPECT_EQ(early_serial8250_setup(&no_port, nullptr), -ENODEV);
}

} // namespace
} // namespace tarvo
