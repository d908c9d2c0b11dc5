// n_tty and the tty core driven over pseudo-terminal pairs: the master
// plays the terminal (what it writes is typed, what it reads is shown),
// the slave the program.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tarvo/tty.h>

#include "tarvo_host_sched.h"
#include "tty_host.h"

using namespace tty_host;
using tarvo::termios;

namespace {

constexpr int kSigInt = 2, kSigQuit = 3, kSigTstp = 20, kSigTtin = 21;

termios get_settings(end* e)
{
	termios t{};
	EXPECT_EQ(ioctl_ptr(e, tarvo::TCGETS2, &t), 0);
	return t;
}

void set_settings(end* e, const termios& t) { ASSERT_EQ(ioctl_ptr(e, tarvo::TCSETS2, const_cast<termios*>(&t)), 0); }

// A pair whose slave is the controlling terminal of the calling "process".
struct Pty : ::testing::Test {
	pair p;
	proc owner;
	void SetUp() override
	{
		static int next = 1000;
		int nr = next += 10;
		owner = { make_pid(nr), nullptr, nullptr };
		owner.session = owner.self;
		owner.pgrp = owner.self;
		become(owner);
		clear_signals();
		open_pair(&p);
	}
	void TearDown() override
	{
		close_pair(&p);
		clear_signals();
	}
	// Types text on the terminal; returns what the program reads and what
	// the terminal shows.
	std::pair<std::string, std::string> type(const std::string& text)
	{
		EXPECT_EQ(write_str(&p.master, text), static_cast<ssize_t>(text.size()));
		drain_work();
		std::string got = read_all(&p.slave);
		std::string shown = read_all(&p.master);
		return { got, shown };
	}
};

struct EditCase {
	const char* name;
	tarvo::tcflag_t lflag_clear;
	const char* typed;
	const char* read;
	const char* echo;
};

// Canonical editing with the default settings (ECHO, ECHOE, ECHOK, caret
// and kill-erase echo, IEXTEN) unless a case clears some local modes.
const EditCase edit_cases[] = {
	{ "erase", 0, "abc\x7f\r", "ab\n", "abc\b \b\r\n" },
	{ "kill_erases_each", 0, "ab\x15x\r", "x\n", "ab\b \b\b \bx\r\n" },
	{ "kill_echoes_kill_char", tarvo::ECHOKE, "ab\x15x\r", "x\n", "ab^U\r\nx\r\n" },
	{ "word_erase", 0, "foo bar\x17\r", "foo \n", "foo bar\b \b\b \b\b \b\r\n" },
	{ "literal_next", 0, "\x16\x03\r", "\x03\n", "^\b^C\r\n" },
	{ "eof_after_text", 0, "ab\x04", "ab", "ab" },
	{ "control_echo", 0, "\x01\r", "\x01\n", "^A\r\n" },
	{ "erase_control", 0, "\x01\x7f\r", "\n", "^A\b \b\b \b\r\n" },
	{ "erase_without_echoe", tarvo::ECHOE, "ab\x7f\r", "a\n", "ab^?\r\n" },
	{ "no_echo", tarvo::ECHO, "secret\r", "secret\n", "" },
	{ "reprint", 0, "ab\x12\r", "ab\n", "ab^R\r\nab\r\n" },
};

TEST_F(Pty, CanonicalEditing)
{
	for (const EditCase& c : edit_cases) {
		SCOPED_TRACE(c.name);
		termios t = get_settings(&p.slave);
		termios saved = t;
		t.c_lflag &= ~c.lflag_clear;
		set_settings(&p.slave, t);
		auto [got, shown] = type(c.typed);
		EXPECT_EQ(got, c.read);
		EXPECT_EQ(shown, c.echo);
		set_settings(&p.slave, saved);
	}
}

TEST_F(Pty, EofOnEmptyLineReadsZero)
{
	ASSERT_EQ(write_str(&p.master, "\x04"), 1);
	drain_work();
	char buf[16];
	EXPECT_EQ(read_some(&p.slave, buf, sizeof(buf)), 0);
	// The next line reads normally after the end-of-file marker.
	auto [got, shown] = type("x\r");
	EXPECT_EQ(got, "x\n");
}

struct MapCase {
	const char* name;
	tarvo::tcflag_t iflag_set, iflag_clear;
	const char* typed;
	const char* read;
};

const MapCase map_cases[] = {
	{ "icrnl", 0, 0, "a\r", "a\n" },
	{ "igncr", tarvo::IGNCR, 0, "a\r\n", "a\n" },
	{ "inlcr", tarvo::INLCR, tarvo::ICRNL, "a\nb\r", "a\rb\r" },
	{ "istrip", tarvo::ISTRIP, 0, "\xe1\r", "a\n" },
};

TEST_F(Pty, InputMapping)
{
	for (const MapCase& c : map_cases) {
		SCOPED_TRACE(c.name);
		termios t = get_settings(&p.slave);
		termios saved = t;
		t.c_iflag = (t.c_iflag | c.iflag_set) & ~c.iflag_clear;
		t.c_lflag &= ~(tarvo::ECHO | tarvo::ICANON);
		t.c_cc[tarvo::VMIN] = 1;
		set_settings(&p.slave, t);
		auto [got, shown] = type(c.typed);
		EXPECT_EQ(got, c.read);
		set_settings(&p.slave, saved);
	}
}

struct OutCase {
	const char* name;
	tarvo::tcflag_t oflag;
	const char* written;
	const char* shown;
};

const OutCase out_cases[] = {
	{ "onlcr", tarvo::OPOST | tarvo::ONLCR, "a\nb", "a\r\nb" },
	{ "raw", 0, "a\nb\t", "a\nb\t" },
	{ "tab3", tarvo::OPOST | tarvo::TAB3, "ab\tc", "ab      c" },
	{ "tab_kept", tarvo::OPOST, "ab\tc", "ab\tc" },
	{ "ocrnl", tarvo::OPOST | tarvo::OCRNL, "a\rb", "a\nb" },
	{ "onocr_at_column0", tarvo::OPOST | tarvo::ONOCR, "\rab\r", "ab\r" },
	{ "olcuc", tarvo::OPOST | tarvo::OLCUC, "abc", "ABC" },
};

// Each row on a fresh pair: the output column starts at 0.
TEST(PtyOutput, Processing)
{
	for (const OutCase& c : out_cases) {
		SCOPED_TRACE(c.name);
		pair p;
		open_pair(&p);
		termios t = get_settings(&p.slave);
		t.c_oflag = c.oflag;
		set_settings(&p.slave, t);
		ASSERT_EQ(write_str(&p.slave, c.written), static_cast<ssize_t>(strlen(c.written)));
		EXPECT_EQ(read_all(&p.master), c.shown);
		close_pair(&p);
	}
}

// Parity errors and 0xFF bytes as n_tty marks them, fed through the
// discipline's receive entry as a driver would.
TEST_F(Pty, ParityMarking)
{
	termios t = get_settings(&p.slave);
	t.c_iflag = tarvo::INPCK | tarvo::PARMRK;
	t.c_lflag = 0;
	t.c_cc[tarvo::VMIN] = 1;
	set_settings(&p.slave, t);
	tarvo::tty* s = p.slave.tty;
	const tarvo::u8 chars[] = { 'c', 0xff, 'd' };
	const tarvo::u8 flags[] = { tarvo::TTY_PARITY, tarvo::TTY_NORMAL, tarvo::TTY_NORMAL };
	tarvo::tty_ldisc* ld = tarvo::tty_ldisc_ref(s);
	ASSERT_NE(ld, nullptr);
	EXPECT_EQ(ld->ops->receive_some(s, chars, flags, 3), 3u);
	tarvo::tty_ldisc_deref(ld);
	EXPECT_EQ(read_all(&p.slave), std::string("\xff\x00" "c\xff\xff" "d", 6));

	// Without PARMRK the error byte reads as 0; with IGNPAR it is dropped.
	struct {
		tarvo::tcflag_t iflag;
		std::string read;
	} rows[] = { { tarvo::INPCK, std::string("\0d", 2) }, { tarvo::INPCK | tarvo::IGNPAR, "d" }, { 0, "cd" } };
	// ISIG keeps the standard path: a raw-only driver's fastest path
	// assumes it reports no errors it was not asked for.
	t.c_lflag = tarvo::ISIG;
	for (auto& r : rows) {
		t.c_iflag = r.iflag;
		set_settings(&p.slave, t);
		const tarvo::u8 in[] = { 'c', 'd' };
		const tarvo::u8 fl[] = { tarvo::TTY_PARITY, tarvo::TTY_NORMAL };
		ld = tarvo::tty_ldisc_ref(s);
		ld->ops->receive_some(s, in, fl, 2);
		tarvo::tty_ldisc_deref(ld);
		EXPECT_EQ(read_all(&p.slave), r.read);
	}
}

TEST_F(Pty, MinTime)
{
	end blocking;
	ASSERT_EQ(open_slave(&p, &blocking, false), 0);
	termios t = get_settings(&p.slave);
	t.c_lflag &= ~(tarvo::ICANON | tarvo::ECHO);
	t.c_cc[tarvo::VMIN] = 0;
	t.c_cc[tarvo::VTIME] = 0;
	set_settings(&p.slave, t);
	char buf[16];
	// MIN 0, TIME 0: returns at once with what is there.
	EXPECT_EQ(read_some(&blocking, buf, sizeof(buf)), 0);
	write_str(&p.master, "xy");
	drain_work();
	EXPECT_EQ(read_some(&blocking, buf, sizeof(buf)), 2);

	// MIN 5, TIME 2: waits for the first byte, then 0.2 s after the last.
	t.c_cc[tarvo::VMIN] = 5;
	t.c_cc[tarvo::VTIME] = 2;
	set_settings(&p.slave, t);
	ssize_t got = -1;
	std::thread reader([&] {
		become({ nullptr, nullptr, nullptr });
		got = read_some(&blocking, buf, sizeof(buf));
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(got, -1); // still waiting for the first byte
	auto start = std::chrono::steady_clock::now();
	write_str(&p.master, "ab");
	reader.join();
	auto waited = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(got, 2);
	EXPECT_GE(waited, std::chrono::milliseconds(150));

	// MIN 5 with five bytes queued returns them without waiting.
	write_str(&p.master, "12345");
	drain_work();
	EXPECT_EQ(read_some(&blocking, buf, sizeof(buf)), 5);
	close_end(&blocking);
}

TEST_F(Pty, StopStartFlowControl)
{
	// ^S typed stops the program's output: its non-blocking writes fail.
	write_str(&p.master, "\x13");
	drain_work();
	EXPECT_TRUE(p.slave.tty->stopped);
	EXPECT_EQ(write_str(&p.slave, "out"), -EAGAIN);
	// ^Q resumes it; the stop characters themselves are not read.
	write_str(&p.master, "\x11");
	drain_work();
	EXPECT_FALSE(p.slave.tty->stopped);
	EXPECT_EQ(write_str(&p.slave, "out"), 3);
	EXPECT_EQ(read_all(&p.master), "out");
	EXPECT_EQ(read_all(&p.slave), "");

	// With IXANY any character restarts output.
	termios t = get_settings(&p.slave);
	t.c_iflag |= tarvo::IXANY;
	set_settings(&p.slave, t);
	write_str(&p.master, "\x13");
	drain_work();
	EXPECT_TRUE(p.slave.tty->stopped);
	write_str(&p.master, "k");
	drain_work();
	EXPECT_FALSE(p.slave.tty->stopped);
}

TEST_F(Pty, TcoffIsNotUndoneByStart)
{
	EXPECT_EQ(ioctl(&p.slave, tarvo::TCXONC, tarvo::TCOOFF), 0);
	EXPECT_EQ(ioctl(&p.slave, tarvo::TCXONC, tarvo::TCOOFF), 0);
	EXPECT_TRUE(p.slave.tty->stopped);
	// ^Q does not restart output stopped by the request.
	write_str(&p.master, "\x11");
	drain_work();
	EXPECT_TRUE(p.slave.tty->stopped);
	EXPECT_EQ(ioctl(&p.slave, tarvo::TCXONC, tarvo::TCOON), 0);
	EXPECT_FALSE(p.slave.tty->stopped);
}

TEST_F(Pty, SignalCharactersGoToTheForegroundGroup)
{
	struct {
		const char* typed;
		int sig;
	} rows[] = { { "\x03", kSigInt }, { "\x1c", kSigQuit }, { "\x1a", kSigTstp } };
	int fg = tarvo::pid_nr(p.slave.tty->pgrp);
	ASSERT_NE(fg, 0);
	for (auto& r : rows) {
		clear_signals();
		write_str(&p.master, std::string("ab") + r.typed);
		drain_work();
		auto sent = signals_sent();
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].sig, r.sig);
		EXPECT_EQ(sent[0].target, fg);
		EXPECT_TRUE(sent[0].to_group);
		// The pending line was flushed (no NOFLSH).
		EXPECT_EQ(read_all(&p.slave), "");
	}
	// With ISIG off the characters are data.
	termios t = get_settings(&p.slave);
	t.c_lflag &= ~tarvo::ISIG;
	set_settings(&p.slave, t);
	clear_signals();
	auto [got, shown] = type("\x03\r");
	EXPECT_EQ(got, "\x03\n");
	EXPECT_TRUE(signals_sent().empty());
}

TEST_F(Pty, BackgroundReadStopsTheJob)
{
	// Move the foreground to another group of the session.
	tarvo::pid* other = make_pid(tarvo::pid_nr(owner.self) + 5);
	proc fg{ other, other, owner.session };
	become(fg);
	proc bg{ make_pid(tarvo::pid_nr(other) + 1), nullptr, owner.session };
	bg.pgrp = bg.self;
	become(bg);
	become(owner);
	int pgrp_nr = tarvo::pid_nr(other);
	EXPECT_EQ(ioctl_ptr(&p.slave, tarvo::TIOCSPGRP, &pgrp_nr), 0);
	become(bg);
	char buf[8];
	clear_signals();
	EXPECT_EQ(read_some(&p.slave, buf, sizeof(buf)), -ERESTARTSYS);
	auto sent = signals_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].sig, kSigTtin);
	EXPECT_EQ(sent[0].target, tarvo::pid_nr(bg.pgrp));
	// Ignored kSigTtin: the read fails instead.
	clear_signals();
	set_ignored(kSigTtin, true);
	EXPECT_EQ(read_some(&p.slave, buf, sizeof(buf)), -EIO);
	set_ignored(kSigTtin, false);
	// Writes proceed unless TOSTOP.
	EXPECT_EQ(write_str(&p.slave, "w"), 1);
	// The foreground group must belong to the session.
	int foreign = 4242;
	make_pid(foreign);
	become(fg);
	EXPECT_EQ(ioctl_ptr(&p.slave, tarvo::TIOCSPGRP, &foreign), -EPERM);
	int missing = 999999;
	EXPECT_EQ(ioctl_ptr(&p.slave, tarvo::TIOCSPGRP, &missing), -ESRCH);
}

TEST_F(Pty, PacketModeReportsStop)
{
	int on = 1;
	EXPECT_EQ(ioctl_ptr(&p.master, tarvo::TIOCPKT, &on), 0);
	write_str(&p.master, "\x13");
	drain_work();
	char buf[8];
	ASSERT_EQ(read_some(&p.master, buf, sizeof(buf)), 1);
	EXPECT_EQ(buf[0], tarvo::TIOCPKT_STOP);
	// Data reads carry the 0 marker.
	write_str(&p.master, "\x11");
	drain_work();
	read_some(&p.master, buf, sizeof(buf)); // the start report
	ASSERT_EQ(write_str(&p.slave, "z"), 1);
	drain_work();
	ASSERT_EQ(read_some(&p.master, buf, sizeof(buf)), 2);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], 'z');
}

TEST_F(Pty, SignalRequestAcceptsOnlyJobSignals)
{
	EXPECT_EQ(ioctl(&p.master, tarvo::TIOCSIG, 9), -EINVAL);
	clear_signals();
	EXPECT_EQ(ioctl(&p.master, tarvo::TIOCSIG, kSigInt), 0);
	ASSERT_EQ(signals_sent().size(), 1u);
}

TEST_F(Pty, SlaveKeepsEightBits)
{
	termios t = get_settings(&p.slave);
	t.c_cflag = (t.c_cflag & ~tarvo::CSIZE) | tarvo::CS7 | tarvo::PARENB;
	set_settings(&p.slave, t);
	t = get_settings(&p.slave);
	EXPECT_EQ(t.c_cflag & tarvo::CSIZE, tarvo::CS8);
	EXPECT_FALSE(t.c_cflag & tarvo::PARENB);
	EXPECT_TRUE(t.c_cflag & tarvo::CREAD);
}

TEST_F(Pty, LockedSlaveRefusesOpen)
{
	end extra;
	set_bit(tarvo::tty_slave_locked, &p.master.tty->flags);
	EXPECT_EQ(open_slave(&p, &extra), -EIO);
	clear_bit(tarvo::tty_slave_locked, &p.master.tty->flags);
	ASSERT_EQ(open_slave(&p, &extra), 0);
	close_end(&extra);
}

TEST_F(Pty, LongLineKeepsRoomForNewline)
{
	std::string line(5000, 'x');
	termios t = get_settings(&p.slave);
	t.c_lflag &= ~tarvo::ECHO;
	set_settings(&p.slave, t);
	// The pty input limit throttles the writer: feed in pieces.
	size_t off = 0;
	while (off < line.size()) {
		ssize_t n = write_str(&p.master, line.substr(off, 512));
		ASSERT_GT(n, 0);
		off += static_cast<size_t>(n);
		drain_work();
	}
	write_str(&p.master, "\r");
	drain_work();
	std::string got = read_all(&p.slave, 8192);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back(), '\n');
	EXPECT_EQ(got.size(), 4095u + 1u); // the ring keeps 4095 characters and the newline
}

TEST(PtyClose, MasterCloseHangsUpSlave)
{
	pair p;
	open_pair(&p);
	close_end(&p.master);
	drain_work();
	char buf[8];
	EXPECT_TRUE(hung_up(&p.slave.file));
	EXPECT_EQ(read_some(&p.slave, buf, sizeof(buf)), 0);
	close_pair(&p);
}

TEST(PtyClose, SlaveCloseGivesMasterEio)
{
	pair p;
	open_pair(&p);
	ASSERT_EQ(write_str(&p.slave, "bye"), 3);
	close_end(&p.slave);
	drain_work();
	// Input still queued is read first, then the peer's close shows.
	EXPECT_EQ(read_all(&p.master), "bye");
	char buf[8];
	EXPECT_EQ(read_some(&p.master, buf, sizeof(buf)), -EIO);
	EXPECT_TRUE(tarvo::tty_kernel_poll(p.master.tty, &p.master.file, nullptr) & tarvo::TTY_POLLHUP);
	close_pair(&p);
}

// A reader blocked on a second slave opener while `hang_up` runs: what
// its read returned, with the opener still open in *blocking.
template <typename HangUp>
ssize_t read_across_hangup(pair* p, end* blocking, HangUp hang_up)
{
	EXPECT_EQ(open_slave(p, blocking, false), 0);
	ssize_t got = 1;
	std::thread reader([&] {
		char buf[8];
		got = read_some(blocking, buf, sizeof(buf));
	});
	while (!tarvo::waitqueue_active(&p->slave.tty->read_wait))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	hang_up();
	reader.join();
	return got;
}

TEST(PtyClose, HangupMidReadEndsTheRead)
{
	pair p;
	open_pair(&p);
	end blocking;
	EXPECT_EQ(read_across_hangup(&p, &blocking, [&] { tarvo::tty_vhangup(p.slave.tty); }), 0);
	EXPECT_EQ(write_str(&blocking, "x"), -EIO);
	close_end(&blocking);
	close_pair(&p);
}

TEST(PtyClose, MasterCloseWakesABlockedSlaveReader)
{
	pair p;
	open_pair(&p);
	end blocking;
	ssize_t got = read_across_hangup(&p, &blocking, [&] { close_end(&p.master); });
	EXPECT_TRUE(got == 0 || got == -EIO);
	close_end(&blocking);
	close_pair(&p);
}

} // namespace
