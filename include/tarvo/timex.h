// The NTP clock discipline as adjtimex drives it: the timex record, its
// mode and status bits, and the leap-second states.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// The adjtimex record in its native user layout (208 bytes).
struct timex {
	unsigned int modes;
	long long offset;
	long long freq;
	long long maxerror;
	long long esterror;
	int status;
	long long constant;
	long long precision;
	long long tolerance;
	struct {
		long long tv_sec;
		long long tv_usec; // nanoseconds with STA_NANO
	} time;
	long long tick;
	long long ppsfreq;
	long long jitter;
	int shift;
	long long stabil;
	long long jitcnt;
	long long calcnt;
	long long errcnt;
	long long stbcnt;
	int tai;
	int reserved[11];
};
static_assert(sizeof(timex) == 208);

// The mode, status and state values are user ABI; a host C library that
// the test builds include defines the same names as macros with the same
// values, and those are used then.
// adjtime mode; with it, 0x0001 asks for the single-shot slew and 0x2000
// only reads.
constexpr unsigned int ADJ_ADJTIME = 0x8000;
constexpr unsigned int ADJ_OFFSET_READONLY = 0x2000;
#ifndef ADJ_OFFSET
// modes
constexpr unsigned int ADJ_OFFSET = 0x0001;
constexpr unsigned int ADJ_FREQUENCY = 0x0002;
constexpr unsigned int ADJ_MAXERROR = 0x0004;
constexpr unsigned int ADJ_ESTERROR = 0x0008;
constexpr unsigned int ADJ_STATUS = 0x0010;
constexpr unsigned int ADJ_TIMECONST = 0x0020;
constexpr unsigned int ADJ_TAI = 0x0080;
constexpr unsigned int ADJ_SETOFFSET = 0x0100;
constexpr unsigned int ADJ_MICRO = 0x1000;
constexpr unsigned int ADJ_NANO = 0x2000;
constexpr unsigned int ADJ_TICK = 0x4000;
constexpr unsigned int ADJ_OFFSET_SINGLESHOT = 0x8001;
constexpr unsigned int ADJ_OFFSET_SS_READ = 0xa001;

// status
constexpr int STA_PLL = 0x0001;
constexpr int STA_PPSFREQ = 0x0002;
constexpr int STA_PPSTIME = 0x0004;
constexpr int STA_FLL = 0x0008;
constexpr int STA_INS = 0x0010;
constexpr int STA_DEL = 0x0020;
constexpr int STA_UNSYNC = 0x0040;
constexpr int STA_FREQHOLD = 0x0080;
constexpr int STA_PPSSIGNAL = 0x0100;
constexpr int STA_PPSJITTER = 0x0200;
constexpr int STA_PPSWANDER = 0x0400;
constexpr int STA_PPSERROR = 0x0800;
constexpr int STA_CLOCKERR = 0x1000;
constexpr int STA_NANO = 0x2000;
constexpr int STA_MODE = 0x4000;
constexpr int STA_CLK = 0x8000;
constexpr int STA_RONLY = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | STA_NANO |
			  STA_MODE | STA_CLK;
#endif

// Leap states (and the adjtimex result).
#ifndef TIME_OK
constexpr int TIME_OK = 0;
constexpr int TIME_INS = 1;
constexpr int TIME_DEL = 2;
constexpr int TIME_OOP = 3;
constexpr int TIME_WAIT = 4;
constexpr int TIME_ERROR = 5;
#endif

// Steers the clock as the record asks; the leap state (or TIME_ERROR), or
// -EPERM, -EINVAL.
[[nodiscard]] int tk_adjtimex(timex* txc);

} // namespace tarvo
