// Terminal settings: the kernel's form of a line's modes, control
// characters and speeds, the window size, and the bit values of the
// terminal interface.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using tcflag_t = u32;
using cc_t = u8;
using speed_t = u32;

// Indices into termios::c_cc.
enum : unsigned int {
	VINTR = 0,
	VQUIT = 1,
	VERASE = 2,
	VKILL = 3,
	VEOF = 4,
	VTIME = 5,
	VMIN = 6,
	VSWTC = 7,
	VSTART = 8,
	VSTOP = 9,
	VSUSP = 10,
	VEOL = 11,
	VREPRINT = 12,
	VDISCARD = 13,
	VWERASE = 14,
	VLNEXT = 15,
	VEOL2 = 16,
};
constexpr unsigned int NCCS = 19;

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

struct window_size {
	u16 ws_row;
	u16 ws_col;
	u16 ws_xpixel;
	u16 ws_ypixel;
};

// Input modes.
constexpr tcflag_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20, INLCR = 0x40,
		   IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800, IXOFF = 0x1000,
		   IMAXBEL = 0x2000, IUTF8 = 0x4000;
// Output modes.
constexpr tcflag_t OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20, OFILL = 0x40,
		   TABDLY = 0x1800, TAB3 = 0x1800;
// Control modes.
constexpr tcflag_t CBAUD = 0x100F, CSIZE = 0x30, CS5 = 0x0, CS6 = 0x10, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40,
		   CREAD = 0x80, PARENB = 0x100, PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800, CBAUDEX = 0x1000,
		   BOTHER = 0x1000, CIBAUD = 0x100F0000, IBSHIFT = 16, ADDRB = 0x20000000, CMSPAR = 0x40000000,
		   CRTSCTS = 0x80000000;
constexpr tcflag_t B0 = 0, B9600 = 13, B38400 = 15, B115200 = 0x1002;
// Local modes.
constexpr tcflag_t ISIG = 0x1, ICANON = 0x2, XCASE = 0x4, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
		   NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800, FLUSHO = 0x1000,
		   PENDIN = 0x4000, IEXTEN = 0x8000, EXTPROC = 0x10000;

// Output rate of the settings (bits per second), input rate (the output
// rate when the input code is B0), and the encoding of rates into the
// control-mode codes and speed fields.
[[nodiscard]] speed_t tty_termios_baud_rate(const termios* t);
[[nodiscard]] speed_t tty_termios_input_baud_rate(const termios* t);
void tty_termios_encode_baud_rate(termios* t, speed_t ibaud, speed_t obaud);
// Copies the hardware fields (control modes but HUPCL, CREAD, CLOCAL; the
// speeds) of old into t.
void tty_termios_copy_hw(termios* t, const termios* old);
[[nodiscard]] bool tty_termios_hw_change(const termios* a, const termios* b);
[[nodiscard]] unsigned int tty_get_char_size(tcflag_t cflag);
[[nodiscard]] unsigned int tty_get_frame_size(tcflag_t cflag);

extern const termios tty_std_termios;

} // namespace tarvo
