// Signal numbers, sets, classes and the user-visible signal records of the
// x86-64 user ABI, as pure data and constexpr rules: no kernel state, so
// host tests check them directly.
#pragma once

#include <tarvo/signal_records.h>
#include <tarvo/types.h>

namespace tarvo {

// Signal numbers 1..64: 1..31 standard, 32..64 real-time; 0 probes.
constexpr int SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGBUS = 7, SIGFPE = 8,
	      SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGPIPE = 13, SIGALRM = 14, SIGTERM = 15,
	      SIGSTKFLT = 16, SIGCONT = 18, SIGSTOP = 19, SIGTSTP = 20, SIGTTIN = 21, SIGTTOU = 22, SIGURG = 23,
	      SIGXCPU = 24, SIGXFSZ = 25, SIGVTALRM = 26, SIGPROF = 27, SIGWINCH = 28, SIGPOLL = 29, SIGPWR = 30,
	      SIGSYS = 31, SIGRTMIN = 32, SIGIO = SIGPOLL;
// SIGCHLD (17) is declared with the exit and wait interface.
constexpr int NSIG = SIGNAL_COUNT;

// A signal set: one word, signal n at bit n - 1.
[[nodiscard]] constexpr u64 sig_bit(int sig) { return 1ULL << (sig - 1); }
[[nodiscard]] constexpr bool sigset_has(u64 set, int sig) { return (set >> (sig - 1)) & 1; }
[[nodiscard]] constexpr bool sig_valid(long sig) { return static_cast<unsigned long>(sig) <= NSIG; }
// The lowest signal of a non-empty set.
[[nodiscard]] constexpr int sigset_first(u64 set) { return __builtin_ctzll(set) + 1; }

// The fixed classes, over the standard signals only.
constexpr u64 SIG_KERNEL_ONLY = 0x40100;	// SIGKILL, SIGSTOP
constexpr u64 SIG_STOP_SET = 0x3c0000;		// SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU
constexpr u64 SIG_DEFAULT_IGNORE = 0x8430000;	// SIGCHLD, SIGCONT, SIGURG, SIGWINCH
constexpr u64 SIG_CORE_SET = 0x418004fc;	// fatal with the core default action
constexpr u64 SIG_SYNCHRONOUS = 0x400004d8;	// raised by the faulting instruction
constexpr u64 SIG_UNBLOCKABLE = SIG_KERNEL_ONLY;

[[nodiscard]] constexpr bool sig_in_class(int sig, u64 cls) { return sig >= 1 && sig < 32 && sigset_has(cls, sig); }

// Handler values other than user addresses.
constexpr unsigned long SIG_DFL = 0, SIG_IGN = 1, SIG_KTHREAD = 3;

// Action flags.
constexpr unsigned long SA_NOCLDSTOP = 0x1, SA_NOCLDWAIT = 0x2, SA_SIGINFO = 0x4, SA_EXPOSE_TAGBITS = 0x800,
			SA_RESTORER = 0x04000000, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000,
			SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000;
constexpr unsigned long SA_USER_FLAGS = 0xdc000807;
constexpr unsigned long SA_IMMUTABLE = 0x800000; // internal: set by exit-mode forced signals

// si_code values.
constexpr int SI_USER = 0, SI_KERNEL = 0x80, SI_QUEUE = -1, SI_TIMER = -2, SI_ASYNCIO = -4, SI_SIGIO = -5,
	      SI_TKILL = -6;
constexpr int CLD_EXITED = 1, CLD_KILLED = 2, CLD_DUMPED = 3, CLD_TRAPPED = 4, CLD_STOPPED = 5, CLD_CONTINUED = 6;
constexpr int SEGV_MAPERR = 1, SEGV_ACCERR = 2, BUS_ADRERR = 2;

// Which union fields are meaningful, by signal and code.
enum class siginfo_layout { kill, timer, poll, fault, fault_mce, fault_bnd, fault_pkey, fault_perf, child, rt, sys };

// The code limit of the signals that have their own code tables (0: none).
[[nodiscard]] constexpr int siginfo_code_limit(int sig)
{
	switch (sig) {
	case SIGILL: return 11;
	case SIGTRAP: return 6;
	case SIGBUS: return 5;
	case SIGFPE: return 15;
	case SIGSEGV: return 10;
	case 17: return 6;
	case SIGPOLL: return 6;
	case SIGSYS: return 2;
	default: return 0;
	}
}

[[nodiscard]] constexpr siginfo_layout siginfo_layout_of(int sig, int code)
{
	if (code > 0 && code < SI_KERNEL) {
		int limit = sig < 32 ? siginfo_code_limit(sig) : 0;
		if (limit && code <= limit) {
			if (sig == SIGBUS && (code == 4 || code == 5))
				return siginfo_layout::fault_mce;
			if (sig == SIGSEGV && code == 3)
				return siginfo_layout::fault_bnd;
			if (sig == SIGSEGV && code == 4)
				return siginfo_layout::fault_pkey;
			if (sig == SIGTRAP && code == 6)
				return siginfo_layout::fault_perf;
			if (sig == 17)
				return siginfo_layout::child;
			if (sig == SIGPOLL)
				return siginfo_layout::poll;
			if (sig == SIGSYS)
				return siginfo_layout::sys;
			return siginfo_layout::fault;
		}
		return code <= 6 ? siginfo_layout::poll : siginfo_layout::kill;
	}
	if (code == SI_TIMER)
		return siginfo_layout::timer;
	if (code == SI_SIGIO)
		return siginfo_layout::poll;
	if (code < 0)
		return siginfo_layout::rt;
	return siginfo_layout::kill;
}

// Whether user-supplied information with this signal and code has a
// layout the kernel knows; unknown ones must have a zero tail.
[[nodiscard]] constexpr bool siginfo_layout_known(int sig, int code)
{
	if (code == SI_KERNEL)
		return true;
	if (code > 0) {
		constexpr u64 OWN_TABLES = 0x500104d8;
		if (sig >= 1 && sig < 32 && sigset_has(OWN_TABLES, sig))
			return code <= siginfo_code_limit(sig);
		return code <= 6;
	}
	return code >= -7 || code == -60;
}

// Whether sending with a layout of kill, child or rt form copies the
// sender fields (they are adjusted for the receiving namespace).
[[nodiscard]] constexpr bool siginfo_has_sender(siginfo_layout l)
{
	return l == siginfo_layout::kill || l == siginfo_layout::child || l == siginfo_layout::rt;
}

// The pending-signals bound: the per-user count after the increment may
// not exceed the target's soft limit, unless the send overrides it.
[[nodiscard]] constexpr bool sigqueue_charge_allowed(unsigned long count_after, unsigned long limit, bool override)
{
	return override || count_after <= limit;
}

// Alternate signal stack.
constexpr int SS_ONSTACK = 1, SS_DISABLE = 2;
constexpr u32 SS_AUTODISARM = 0x80000000u;
constexpr unsigned long MINSIGSTKSZ = 2048;

struct user_stack_record {
	unsigned long base;
	int flags;
	int pad;
	unsigned long size;
};
static_assert(sizeof(user_stack_record) == 24);

[[nodiscard]] constexpr bool sp_on_altstack(unsigned long sp, unsigned long base, unsigned long size)
{
	return sp > base && sp - base <= size;
}

// Restart codes of interrupted system calls (negated in rax) are the
// kernel-internal error numbers 512, 513, 514 and 516.
constexpr unsigned int NR_RESTART_SYSCALL = 219;

// The 64-bit signal frame, offsets from its start.
namespace sigframe {
constexpr unsigned long RESTORER = 0x000;
constexpr unsigned long UC_FLAGS = 0x008;
constexpr unsigned long UC_LINK = 0x010;
constexpr unsigned long SS_BASE = 0x018;
constexpr unsigned long SS_FLAGS = 0x020;
constexpr unsigned long SS_SIZE = 0x028;
constexpr unsigned long MCONTEXT = 0x030; // r8..r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip
constexpr unsigned long RFLAGS = 0x0b8;
constexpr unsigned long SEGMENTS = 0x0c0; // cs, gs, fs, ss (16 bits each)
constexpr unsigned long ERR = 0x0c8;
constexpr unsigned long TRAPNO = 0x0d0;
constexpr unsigned long OLDMASK = 0x0d8;
constexpr unsigned long CR2 = 0x0e0;
constexpr unsigned long FPSTATE = 0x0e8;
constexpr unsigned long RESERVED = 0x0f0;
constexpr unsigned long SIGMASK = 0x130;
constexpr unsigned long INFO = 0x138;
constexpr unsigned long SIZE = 0x1b8;
constexpr unsigned long MCONTEXT_READ = 192; // through the FPU-area address
} // namespace sigframe

// The frame as a record: user code reads it through the ucontext and
// siginfo pointers the handler receives.
struct rt_sigframe {
	unsigned long restorer;
	unsigned long uc_flags;
	unsigned long uc_link;
	unsigned long ss_base;
	u32 ss_flags;
	u32 ss_pad;
	unsigned long ss_size;
	unsigned long r8, r9, r10, r11, r12, r13, r14, r15;
	unsigned long di, si, bp, bx, dx, ax, cx, sp, ip;
	unsigned long flags;
	u16 cs, gs, fs, ss;
	unsigned long err;
	unsigned long trapno;
	unsigned long oldmask;
	unsigned long cr2;
	unsigned long fpstate;
	unsigned long reserved[8];
	u64 sigmask;
	u8 info[SIGINFO_USER_SIZE];
};
static_assert(sizeof(rt_sigframe) == sigframe::SIZE);
static_assert(__builtin_offsetof(rt_sigframe, r8) == sigframe::MCONTEXT);
static_assert(__builtin_offsetof(rt_sigframe, flags) == sigframe::RFLAGS);
static_assert(__builtin_offsetof(rt_sigframe, cs) == sigframe::SEGMENTS);
static_assert(__builtin_offsetof(rt_sigframe, fpstate) == sigframe::FPSTATE);
static_assert(__builtin_offsetof(rt_sigframe, sigmask) == sigframe::SIGMASK);
static_assert(__builtin_offsetof(rt_sigframe, info) == sigframe::INFO);

// Context flags of the frame.
constexpr unsigned long UC_FP_XSTATE = 0x1, UC_SIGCONTEXT_SS = 0x2, UC_STRICT_RESTORE_SS = 0x4;

// The FPU area's software descriptor and magic words.
constexpr u32 FP_XSTATE_MAGIC1 = 0x46505853;
constexpr u32 FP_XSTATE_MAGIC2 = 0x46505845;
constexpr unsigned int FP_SW_BYTES_OFFSET = 464;
struct fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(fpx_sw_bytes) == 48);

// Flags the frame may restore: CF, PF, AF, ZF, SF, TF, DF, OF, RF, AC.
constexpr unsigned long FIX_EFLAGS = 0x50dd5;

} // namespace tarvo
