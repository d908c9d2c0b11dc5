// The signal records shared by the task record and the signal code: the
// action and information records of the x86-64 user ABI. Kept apart from
// <tarvo/signal_abi.h>, whose names clash with the C library's macros in
// host tests that include the task record.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr int SIGNAL_COUNT = 64;
constexpr unsigned int SIGINFO_USER_SIZE = 128;

// The user-visible action record (32 bytes).
struct sig_action {
	unsigned long handler;
	unsigned long flags;
	unsigned long restorer;
	u64 mask;
};
static_assert(sizeof(sig_action) == 32);

// The kernel's signal information: the first 48 bytes of the 128-byte
// user record, whose other bytes read as zero.
struct ksiginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int pad;
	union {
		u8 bytes[32];
		struct {
			int pid;
			u32 uid;
			u64 value; // rt: si_value; child: status in the low half
			u64 utime;
			u64 stime;
		} proc;
		struct {
			unsigned long addr;
			u64 extra[3];
		} fault;
	};
};
static_assert(sizeof(ksiginfo) == 48);

} // namespace tarvo
