// Speed encoding and the settings requests, against the tables of the
// terminal interface.
#include <gtest/gtest.h>

#include <tarvo/tty.h>

#include "tty_host.h"

using namespace tarvo;

namespace {

struct EncodeCase {
	const char* name;
	tcflag_t cflag_before;
	speed_t ibaud, obaud;
	tcflag_t out_code, in_code;
	speed_t ospeed_field;
};

const EncodeCase encode_cases[] = {
	{ "input_zero_output_38400", B9600, 0, 38400, 15, 0, 38400 },
	{ "same_rates_leave_input_code", B9600, 9600, 9600, B9600, 0, 9600 },
	{ "within_two_percent", 0, 115300, 115300, 0x1002, 0, 115300 },
	{ "arbitrary_rate", 0, 200000, 200000, BOTHER, 0, 200000 },
	{ "given_input_code", B9600 | (B9600 << IBSHIFT), 4800, 9600, B9600, 12, 9600 },
	{ "hangup_zeroes_input", B9600 | (B9600 << IBSHIFT), 9600, 0, B0, 0, 0 },
};

TEST(Termios, EncodeBaudRate)
{
	for (const EncodeCase& c : encode_cases) {
		SCOPED_TRACE(c.name);
		termios t{};
		t.c_cflag = c.cflag_before | CS8;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & CBAUD, c.out_code);
		EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.in_code);
		EXPECT_EQ(t.c_ospeed, c.ospeed_field);
		EXPECT_EQ(t.c_cflag & CSIZE, CS8);
	}
}

TEST(Termios, DecodeBaudRate)
{
	struct {
		tcflag_t cflag;
		speed_t ospeed, ispeed, out, in;
	} rows[] = {
		{ BOTHER, 100, 0, 100, 100 },
		{ B38400, 0, 0, 38400, 38400 },
		{ B115200 | (B9600 << IBSHIFT), 0, 0, 115200, 9600 },
		{ 0x100F, 0, 0, 4000000, 4000000 },
		{ B0, 0, 0, 0, 0 },
	};
	for (auto& r : rows) {
		termios t{};
		t.c_cflag = r.cflag;
		t.c_ospeed = r.ospeed;
		t.c_ispeed = r.ispeed;
		EXPECT_EQ(tty_termios_baud_rate(&t), r.out);
		EXPECT_EQ(tty_termios_input_baud_rate(&t), r.in);
	}
}

TEST(Termios, FrameSize)
{
	EXPECT_EQ(tty_get_frame_size(CS8), 10u);
	EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11u);
	EXPECT_EQ(tty_get_char_size(CS5), 5u);
}

TEST(Termios, DefaultSettings)
{
	EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
	EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
	EXPECT_EQ(tty_std_termios.c_cflag, 0x4BFu);
	EXPECT_EQ(tty_std_termios.c_lflag, 0x8A3Bu);
	EXPECT_EQ(tty_std_termios.c_cc[VINTR], 0x03);
	EXPECT_EQ(tty_std_termios.c_cc[VERASE], 0x7f);
	EXPECT_EQ(tty_std_termios.c_cc[VMIN], 1);
}

struct SettingsRequests : ::testing::Test {
	tty_host::pair p;
	void SetUp() override { tty_host::open_pair(&p); }
	void TearDown() override { tty_host::close_pair(&p); }
};

TEST_F(SettingsRequests, ShortFormChangesLow16Bits)
{
	termios t{};
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCGETS2, &t), 0);
	t.c_lflag |= EXTPROC; // bit 16: outside the short form
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCSETS2, &t), 0);
	struct {
		u16 iflag, oflag, cflag, lflag;
		u8 line;
		u8 cc[8];
		u8 pad;
	} short_form{};
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCGETA, &short_form), 0);
	short_form.lflag = 0;
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCSETA, &short_form), 0);
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCGETS2, &t), 0);
	EXPECT_EQ(t.c_lflag, EXTPROC);
}

TEST_F(SettingsRequests, LockedControlCharacterKeepsItsValue)
{
	termios locked{};
	locked.c_cc[VINTR] = 1;
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSLCKTRMIOS, &locked), 0);
	termios t{};
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCGETS2, &t), 0);
	t.c_cc[VINTR] = 0x07;
	t.c_cc[VQUIT] = 0x08;
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCSETS, &t), 0);
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TCGETS2, &t), 0);
	EXPECT_EQ(t.c_cc[VINTR], 0x03);
	EXPECT_EQ(t.c_cc[VQUIT], 0x08);
	// Without privilege the lock cannot be changed.
	tty_host::set_capable(false);
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSLCKTRMIOS, &locked), -EPERM);
	tty_host::set_capable(true);
}

TEST_F(SettingsRequests, DisciplineChange)
{
	int disc = -1;
	ASSERT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCGETD, &disc), 0);
	EXPECT_EQ(disc, N_TTY);
	int same = N_TTY;
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSETD, &same), 0);
	int bad = 31;
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSETD, &bad), -EINVAL);
	int null_disc = N_NULL;
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSETD, &null_disc), 0);
	char buf[4];
	EXPECT_EQ(tty_host::read_some(&p.slave, buf, sizeof(buf)), -EOPNOTSUPP);
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCSETD, &same), 0);
	EXPECT_EQ(tty_host::write_str(&p.master, "ok\r"), 3);
	EXPECT_EQ(tty_host::read_until(&p.slave, "\n"), "ok\n");
}

TEST_F(SettingsRequests, WindowSize)
{
	window_size ws{ 24, 80, 0, 0 };
	EXPECT_EQ(tty_host::ioctl_ptr(&p.master, TIOCSWINSZ, &ws), 0);
	window_size got{};
	EXPECT_EQ(tty_host::ioctl_ptr(&p.slave, TIOCGWINSZ, &got), 0);
	EXPECT_EQ(got.ws_row, 24);
	EXPECT_EQ(got.ws_col, 80);
}

} // namespace
