// Command-line scanner, number parsing and the early serial console options.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "seams.h"
#include "../../../arch/x86/boot/compressed/boot_string.h"
#include "../../../arch/x86/boot/compressed/cmdline.h"
#include "../../../arch/x86/boot/compressed/early_serial.h"

using namespace tarvo::boot;

namespace {

struct value_case {
	const char* cmdline;
	const char* option;
	int bufsize;
	int result;
	const char* stored;
};

TEST(BootCmdline, FindOptionValue)
{
	const value_case cases[] = {
		{"earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
		{"foo=bar earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
		{"earlyprintk=serial foo", "earlyprintk", 32, 6, "serial"},
		{"xearlyprintk=serial", "earlyprintk", 32, -1, ""},
		{"earlyprintkx=serial", "earlyprintk", 32, -1, ""},
		{"earlyprintk", "earlyprintk", 32, -1, ""},
		{"earlyprintk=", "earlyprintk", 32, 0, ""},
		{"a=1 a=22 b=3", "a", 32, 2, "22"},            // the last occurrence wins
		{"a=1\ta=x\x01y", "a", 32, 1, "x"},          // bytes <= 0x20 separate words
		{"v=0123456789012345678901234567890123456789", "v", 32, 40,
		 "0123456789012345678901234567890"},          // 31 stored, full length returned
		{"v=abc", "v", 0, 3, nullptr},
		{"", "v", 8, -1, ""},
	};
	for (const value_case& c : cases) {
		SCOPED_TRACE(c.cmdline);
		char buf[64] = "unchanged";
		EXPECT_EQ(find_option_value_at(reinterpret_cast<unsigned long>(c.cmdline), c.option,
					       c.bufsize ? buf : nullptr, c.bufsize),
			  c.result);
		if (c.stored) {
			EXPECT_STREQ(buf, c.stored);
		}
	}
	EXPECT_EQ(find_option_value_at(0, "a", nullptr, 0), -1);
}

TEST(BootCmdline, FindOptionWord)
{
	struct word_case {
		const char* cmdline;
		const char* option;
		int result;
	};
	const word_case cases[] = {
		{"quiet", "quiet", 1},
		{"a quiet", "quiet", 3},
		{"quietx quiet", "quiet", 8},
		{"xquiet", "quiet", 0},
		{"quiet=1", "quiet", 0},
		{"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
		{"mem_encrypt=off mem_encrypt=on", "mem_encrypt=off", 1},
		{"", "quiet", 0},
	};
	for (const word_case& c : cases) {
		SCOPED_TRACE(c.cmdline);
		EXPECT_EQ(find_option_word_at(reinterpret_cast<unsigned long>(c.cmdline), c.option), c.result);
	}
	EXPECT_EQ(find_option_word_at(0, "quiet"), -1);
}

// The scan ends 64 KiB past the line's 16-byte-aligned start even without a NUL.
TEST(BootCmdline, ScanIsBounded)
{
	std::string big(0x20000, 'x');
	big[0x18000] = ' ';
	big.replace(0x18001, 4, "a=12");
	alignas(16) static char line[0x20010];
	std::memcpy(line, big.data(), big.size());
	line[big.size()] = 0;
	char buf[8];
	EXPECT_EQ(find_option_value_at(reinterpret_cast<unsigned long>(line), "a", buf, sizeof(buf)), -1);
	EXPECT_EQ(find_option_word_at(reinterpret_cast<unsigned long>(line), "a=12"), 0);
}

TEST(BootCmdline, SimpleStrtoull)
{
	struct num_case {
		const char* s;
		unsigned base;
		unsigned long long value;
		int consumed;
	};
	const num_case cases[] = {
		{"115200n8", 0, 115200, 6}, {"0x3f8,", 0, 0x3f8, 5}, {"0X2F8", 0, 0x2f8, 5},
		{"017", 0, 15, 3},          {"0x", 0, 0, 1},         {"0xg", 0, 0, 1},
		{"3f8", 16, 0x3f8, 3},      {"0x3f8", 16, 0x3f8, 5}, {"", 0, 0, 0},
		{"19", 8, 1, 1},            {"18446744073709551615", 10, ~0ULL, 20},
	};
	for (const num_case& c : cases) {
		SCOPED_TRACE(c.s);
		char* end;
		EXPECT_EQ(simple_strtoull(c.s, &end, c.base), c.value);
		EXPECT_EQ(end - c.s, c.consumed);
	}
}

struct serial_case {
	const char* cmdline;
	tarvo::u16 port;
	unsigned divisor; // 0: no serial console
};

TEST(BootSerial, ConsoleOptions)
{
	const serial_case cases[] = {
		{"earlyprintk=serial,0x3f8,115200", 0x3f8, 1},
		{"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
		{"earlyprintk=ttyS0,115200", 0x3f8, 1},
		{"earlyprintk=ttyS1", 0x2f8, 12},
		{"earlyprintk=serial", 0x3f8, 12},
		{"earlyprintk=serial,0x0,9600", 0x3f8, 12},
		{"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
		{"earlyprintk=vga", 0, 0},
		{"earlyprintk=vga console=uart8250,io,0x3f8,57600n8", 0x3f8, 2},
		{"console=uart,io,0x2f8,115200", 0x2f8, 1},
		{"console=ttyS0,115200", 0, 0},
		// Rates above the UART clock cannot be programmed: the fastest rate is used.
		{"earlyprintk=serial,ttyS0,230400", 0x3f8, 1},
	};
	for (const serial_case& c : cases) {
		SCOPED_TRACE(c.cmdline);
		boot_test::reset_console();
		boot_test::set_cmdline(c.cmdline);
		serial_console_setup();
		EXPECT_EQ(serial_base, c.port);
		if (c.divisor && c.port == 0x3f8) {
			EXPECT_EQ(boot_test::uart.dll | (boot_test::uart.dlh << 8), c.divisor);
		}
	}
}

// console=uart8250,io,PORT without a rate keeps what the latch holds.
TEST(BootSerial, ProbedRate)
{
	boot_test::reset_console();
	boot_test::uart.dll = 3; // 38400 left by the firmware
	boot_test::set_cmdline("console=uart8250,io,0x3f8");
	serial_console_setup();
	EXPECT_EQ(serial_base, 0x3f8);
	EXPECT_EQ(boot_test::uart.dll, 3);

	// An unprogrammed latch reads 0: no division by it, the default rate instead.
	boot_test::reset_console();
	boot_test::set_cmdline("console=uart8250,io,0x3f8");
	serial_console_setup();
	EXPECT_EQ(serial_base, 0x3f8);
	EXPECT_EQ(boot_test::uart.dll | (boot_test::uart.dlh << 8), 12);
}

} // namespace
