// The decompressor console: serial framing, VGA text with scrolling and
// the cursor kept in screen_info, number formatting and the fatal path.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "seams.h"
#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/compressed/console.h"
#include "../../../arch/x86/boot/compressed/early_serial.h"

using namespace tarvo;
using namespace tarvo::boot;

namespace {

struct screen {
	boot_params page{};
	std::vector<u8> cells = std::vector<u8>(80 * 25 * 2, 0x07);

	screen()
	{
		boot_test::reset_console();
		vga.text_base = cells.data();
		vga.crtc_port = 0x3d4;
		vga.lines = 25;
		vga.cols = 80;
		console_page = &page;
	}
	~screen() { vga = {}; console_page = nullptr; }

	std::string line(int y) const
	{
		std::string s;
		for (int x = 0; x < 80; x++)
			s += static_cast<char>(cells[(y * 80 + x) * 2]);
		return s.substr(0, s.find_last_not_of(std::string(" \x07", 2)) + 1);
	}
};

TEST(BootConsole, VgaTextAndCursor)
{
	screen s;
	console_putstr("ab\ncd");
	EXPECT_EQ(s.line(0), "ab");
	EXPECT_EQ(s.line(1), "cd");
	EXPECT_EQ(s.page.screen_info.orig_x, 2);
	EXPECT_EQ(s.page.screen_info.orig_y, 1);
	// Attribute bytes are never written.
	EXPECT_EQ(s.cells[1], 0x07);
	// The hardware cursor: register 14 (high) and 15 (low) of index 82.
	EXPECT_NE(boot_test::uart.writes.find("3d4=e 3d5=0 3d4=f 3d5=52"), std::string::npos);
}

TEST(BootConsole, TwentySixthLineScrolls)
{
	screen s;
	for (int i = 0; i < 26; i++) {
		char text[16];
		std::snprintf(text, sizeof(text), "L%d\n", i);
		console_putstr(text);
	}
	EXPECT_EQ(s.line(0), "L2");
	EXPECT_EQ(s.line(23), "L25");
	EXPECT_EQ(s.page.screen_info.orig_y, 24);
	EXPECT_EQ(s.page.screen_info.orig_x, 0);
}

TEST(BootConsole, LongLineWraps)
{
	screen s;
	console_putstr(std::string(85, 'x').c_str());
	EXPECT_EQ(s.line(0), std::string(80, 'x'));
	EXPECT_EQ(s.line(1), "xxxxx");
}

TEST(BootConsole, NumbersAndFatalPath)
{
	boot_test::reset_console();
	boot_test::set_cmdline("earlyprintk=serial,ttyS0,115200");
	serial_console_setup();
	boot_test::uart.text.clear();
	console_puthex(0x1234);
	console_putstr(" ");
	console_putdec(0);
	console_putstr("\n");
	EXPECT_EQ(boot_test::uart.text, "0000000000001234 0\r\n");

	boot_test::uart.text.clear();
	try {
		halt_with_error("Destination address too large");
		FAIL() << "halt_with_error returned";
	} catch (const boot_test::halted& h) {
		EXPECT_EQ(h.output, "\r\n\r\nDestination address too large\r\n\r\n -- System halted");
	}
}

} // namespace
