// n_tty and the tty core driven over pseudo-terminal pairs: the master
// plays the terminal, the slave the program.
#include <string>

#include <gtest/gtest.h>

#include <tarvo/tty.h>

#include "tty_host.h"

using namespace tty_host;
using tarvo::termios;

namespace {

termios get_settings(end* e)
{
	termios t{};
	EXPECT_EQ(ioctl_ptr(e, tarvo::TCGETS2, &t), 0);
	return t;
}

void set_settings(end* e, const termios& t) { ASSERT_EQ(ioctl_ptr(e, tarvo::TCSETS2, const_cast<termios*>(&t)), 0); }

TEST(Pty, CanonicalLineWithEcho)
{
	pair p;
	open_pair(&p);
	ASSERT_EQ(write_str(&p.master, "abc\r"), 4);
	EXPECT_EQ(read_until(&p.slave, "\n"), "abc\n");
	EXPECT_EQ(read_until(&p.master, "\r\n"), "abc\r\n");
	close_pair(&p);
}

} // namespace
