/* Process tracing checked from user mode: trace-me, attach and seize,
 * memory and register access, single steps, system-call stops, event
 * stops, hardware breakpoints with the debug-register rollback, detach,
 * refusals, and the speculation-control process-control values.
 * Runs as the first program (as root). Each failed check prints one line;
 * the last line is "ptracetest: all passed" when none failed. The request
 * numbers and record layouts are the kernel's user interface, written out
 * here so the test depends on nothing but the system-call instruction. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	TRACEME = 0, PEEKDATA = 2, PEEKUSER = 3, POKEDATA = 5, POKEUSER = 6, CONT = 7, SINGLESTEP = 9,
	GETREGS = 12, SETREGS = 13, GETFPREGS = 14, SETFPREGS = 15, ATTACH = 16, DETACH = 17, SYSCALL = 24,
	SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, GETREGSET = 0x4204, SEIZE = 0x4206,
	INTERRUPT = 0x4207, LISTEN = 0x4208, PEEKSIGINFO = 0x4209, GETSIGMASK = 0x420a, SETSIGMASK = 0x420b,
	SETSIGINFO = 0x4203, SYSEMU = 31, GET_SYSCALL_INFO = 0x420e,
};
enum { OPT_SYSGOOD = 1, OPT_FORK = 2, OPT_VFORK = 4, OPT_EXEC = 0x10, OPT_VFORK_DONE = 0x20, OPT_EXIT = 0x40 };
enum { EV_FORK = 1, EV_VFORK = 2, EV_EXEC = 4, EV_VFORK_DONE = 5, EV_EXIT = 6, EV_STOP = 128 };
enum { U_ORIG_AX = 120, U_IP = 128, U_CS = 136, U_FLAGS = 144, U_SS = 160, U_FS_BASE = 168, U_DS = 184,
       U_AX = 80, U_DR = 848 };
#define ALL_CHILDREN 0x40000000

struct user_regs {
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di, orig_ax, ip, cs, flags, sp,
		ss, fs_base, gs_base, ds, es, fs, gs;
};

#define TEST_NAME "ptracetest"
#include "check.h"

static long pt(long req, long pid, long addr, long data) { return raw(SYS_ptrace, req, pid, addr, data, 0); }

static int wait_for(int pid)
{
	int status = -1;
	if (waitpid(pid, &status, ALL_CHILDREN) != pid)
		return -1;
	return status;
}

/* The tracee side: trace me, then stop with SIGSTOP by a raw call. */
static void child_stop_for_tracer(void)
{
	if (pt(TRACEME, 0, 0, 0) != 0)
		_exit(90);
	raw(SYS_kill, getpid(), SIGSTOP, 0, 0, 0);
}

static int fork_traced(void (*body)(void))
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		child_stop_for_tracer();
		body();
		_exit(0);
	}
	check("first stop is SIGSTOP", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	return pid;
}

/* The next stop that is not the SIGCHLD of a child the tracee has. */
static int wait_past_sigchld(int pid)
{
	int status;
	while ((status = wait_for(pid)) == ((SIGCHLD << 8) | 0x7f))
		pt(CONT, pid, 0, 0);
	return status;
}

static void expect_exit(const char* what, int pid, int code) { check(what, wait_for(pid), code << 8); }

/* --- Memory, registers, signals ------------------------------------------------------- */

static volatile long watched = 0x1111;
static volatile int usr1_seen, usr2_seen;
static void on_usr1(int sig) { usr1_seen = 1; }
static void on_usr2(int sig) { usr2_seen = 1; }

static void body_memory(void)
{
	if (pt(TRACEME, 0, 0, 0) != -1 /* EPERM: traced already */)
		_exit(11);
	/* The tracer pokes watched and continues with SIGUSR1; then SIGUSR2 is
	 * shown to the tracer, which suppresses it. */
	raw(SYS_kill, getpid(), SIGUSR2, 0, 0, 0);
	_exit(watched == 0x2222 && usr1_seen && !usr2_seen ? 0 : 12);
}

static void test_memory_and_registers(void)
{
	signal(SIGUSR1, on_usr1);
	signal(SIGUSR2, on_usr2);
	int pid = fork_traced(body_memory);
	long word = 0;
	check("peek data", pt(PEEKDATA, pid, (long)&watched, (long)&word), 0);
	check("peeked value", word, 0x1111);
	check("poke data", pt(POKEDATA, pid, (long)&watched, 0x2222), 0);
	check("peek unmapped", pt(PEEKDATA, pid, 0x10, (long)&word), -5);
	check("peek kernel address", pt(PEEKDATA, pid, (long)0xffffffff81000000UL, (long)&word), -5);
	check("peek user 217", pt(PEEKUSER, pid, 217, (long)&word), -5);
	check("peek user 928", pt(PEEKUSER, pid, 928, (long)&word), -5);
	word = 1;
	check("peek user 216", pt(PEEKUSER, pid, 216, (long)&word), 0);
	check("peek user 216 reads 0", word, 0);

	struct user_regs regs;
	check("get registers", pt(GETREGS, pid, 0, (long)&regs), 0);
	check("stopped in kill", regs.orig_ax, SYS_kill);
	check("user code selector", regs.cs, 0x33);
	check("peek user ip", pt(PEEKUSER, pid, U_IP, (long)&word), 0);
	check("ip agrees", word, regs.ip);
	check("cs 0x10 refused", pt(POKEUSER, pid, U_CS, 0x10), -5);
	check("ss 0 refused", pt(POKEUSER, pid, U_SS, 0), -5);
	check("ds 0 accepted", pt(POKEUSER, pid, U_DS, 0), 0);
	check("fs base past user space", pt(POKEUSER, pid, U_FS_BASE, 0x800000000000L), -5);
	check("set registers back", pt(SETREGS, pid, 0, (long)&regs), 0);
	check("set registers bad address", pt(SETREGS, pid, 0, (long)0xffffffff81000000UL), -14);

	struct {
		void* base;
		unsigned long len;
	} iov = { &regs, 1000 };
	check("register set general", pt(GETREGSET, pid, 1, (long)&iov), 0);
	check("register set cut to 216", iov.len, 216);
	iov.len = 100;
	check("register set odd length", pt(GETREGSET, pid, 1, (long)&iov), -22);
	iov.len = 216;
	check("register set unknown", pt(GETREGSET, pid, 0x999, (long)&iov), -22);
	check("no I/O permissions to show", pt(GETREGSET, pid, 0x201, (long)&iov), -6);

	unsigned char fx[512];
	check("get FP registers", pt(GETFPREGS, pid, 0, (long)fx), 0);
	uint32_t mxcsr;
	memcpy(&mxcsr, fx + 24, 4);
	check("MXCSR default", mxcsr, 0x1f80);

	unsigned char si[128];
	check("get siginfo", pt(GETSIGINFO, pid, 0, (long)si), 0);
	check("siginfo signal", *(int*)si, SIGSTOP);
	unsigned long mask = 0;
	check("get signal mask", pt(GETSIGMASK, pid, 8, (long)&mask), 0);
	check("get signal mask size 4", pt(GETSIGMASK, pid, 4, (long)&mask), -22);
	check("continue with signal 65", pt(CONT, pid, 0, 65), -5);
	check("unknown request", pt(0x420f, pid, 0, 0), -5);
	check("continue with SIGUSR1", pt(CONT, pid, 0, SIGUSR1), 0);
	check("SIGUSR2 shown to the tracer", wait_for(pid), (SIGUSR2 << 8) | 0x7f);
	check("suppress SIGUSR2", pt(CONT, pid, 0, 0), 0);
	expect_exit("tracee saw the poke and only SIGUSR1", pid, 0);
	signal(SIGUSR1, SIG_DFL);
	signal(SIGUSR2, SIG_DFL);
}

/* --- FP registers written by the tracer ------------------------------------------------- */

static void body_fpregs(void)
{
	/* xmm0 holds a pattern across the stop; xmm1 comes from the tracer. */
	static const unsigned char pattern[16] = "0123456789abcdef";
	unsigned char out[16];
	long r;
	asm volatile("movdqu (%[p]), %%xmm0\n\tsyscall\n\tmovdqu %%xmm1, (%[o])"
		     : "=a"(r)
		     : [p] "r"(pattern), [o] "r"(out), "a"(SYS_kill), "D"(getpid()), "S"(SIGSTOP)
		     : "rcx", "r11", "xmm0", "xmm1", "memory");
	_exit(memcmp(out, "FEDCBA9876543210", 16) ? 13 : 0);
}

static void test_fp_registers(void)
{
	int pid = fork_traced(body_fpregs);
	check("second stop", pt(CONT, pid, 0, 0), 0);
	check("stopped at the xmm stop", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	unsigned char fx[512];
	check("get FP registers", pt(GETFPREGS, pid, 0, (long)fx), 0);
	check("xmm0 as the tracee left it", memcmp(fx + 160, "0123456789abcdef", 16), 0);
	memcpy(fx + 176, "FEDCBA9876543210", 16);
	check("set FP registers", pt(SETFPREGS, pid, 0, (long)fx), 0);
	check("continue", pt(CONT, pid, 0, 0), 0);
	expect_exit("tracee read the tracer's xmm1", pid, 0);
}

/* --- Single steps ------------------------------------------------------------------------ */

static void body_step(void)
{
	long r;
	asm volatile("syscall\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tint3"
		     : "=a"(r)
		     : "a"(SYS_kill), "D"(getpid()), "S"(SIGSTOP)
		     : "rcx", "r11", "memory");
}

static void test_single_step(void)
{
	int pid = fork_traced(body_step);
	check("continue to the stepped stop", pt(CONT, pid, 0, 0), 0);
	check("stopped before the nops", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	int steps = 0, code = 0;
	for (int i = 0; i < 20; i++) {
		if (pt(SINGLESTEP, pid, 0, 0) != 0 || wait_for(pid) != ((SIGTRAP << 8) | 0x7f))
			break;
		int si[32];
		pt(GETSIGINFO, pid, 0, (long)si);
		code = si[2];
		if (code != 2 /* TRAP_TRACE */)
			break;
		steps++;
		long flags = 0, dr6 = 0;
		pt(PEEKUSER, pid, U_FLAGS, (long)&flags);
		check("kernel's trap flag hidden", flags & 0x100, 0);
		pt(PEEKUSER, pid, U_DR + 6 * 8, (long)&dr6);
		check("debug status shows the step", dr6, 0xffff4ff0L);
		/* Writing flags without TF keeps the kernel's stepping. */
		check("write flags", pt(POKEUSER, pid, U_FLAGS, flags), 0);
	}
	check("one step per nop", steps, 5);
	check("then the int3", code, 0x80 /* SI_KERNEL */);
	check("continue", pt(CONT, pid, 0, 0), 0);
	expect_exit("stepped tracee", pid, 0);
}

/* A step onto POPF hands the trap flag to the program: detaching keeps it,
 * and the program's own handler sees the next trap. */
static volatile int own_traps;

static void on_own_trap(int sig, siginfo_t* si, void* ctx)
{
	own_traps++;
	((ucontext_t*)ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100L;
}

static void body_popf(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_own_trap;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGTRAP, &sa, 0);
	long r;
	asm volatile("syscall\n\tpushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop\n\tnop"
		     : "=a"(r)
		     : "a"(SYS_kill), "D"(getpid()), "S"(SIGSTOP)
		     : "rcx", "r11", "memory", "cc");
	_exit(own_traps == 1 ? 0 : 15);
}

static void test_step_onto_popf(void)
{
	int pid = fork_traced(body_popf);
	check("continue to the popf stop", pt(CONT, pid, 0, 0), 0);
	check("stopped before pushf", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	long flags = 0;
	for (int i = 0; i < 3; i++) {
		check("step", pt(SINGLESTEP, pid, 0, 0), 0);
		check("stepped", wait_for(pid), (SIGTRAP << 8) | 0x7f);
		pt(PEEKUSER, pid, U_FLAGS, (long)&flags);
		if (i < 2)
			check("kernel's TF hidden", flags & 0x100, 0);
	}
	check("after popf the program owns TF", flags & 0x100, 0x100);
	check("detach", pt(DETACH, pid, 0, 0), 0);
	expect_exit("the program's own trap reached its handler once", pid, 0);
}

/* --- System-call stops ------------------------------------------------------------------- */

static void body_syscall(void)
{
	long traced = raw(SYS_getppid, 0, 0, 0, 0, 0);
	long emulated = raw(SYS_getppid, 0, 0, 0, 0, 0);
	_exit(traced == 4242 && emulated == 4343 ? 0 : 14);
}

static void test_syscall_stops(void)
{
	int pid = fork_traced(body_syscall);
	check("system-call-good option", pt(SETOPTIONS, pid, 0, OPT_SYSGOOD), 0);
	check("options 0x200000 refused", pt(SETOPTIONS, pid, 0, 0x200000), -22);
	check("trace system calls", pt(SYSCALL, pid, 0, 0), 0);
	check("entry stop", wait_for(pid), ((SIGTRAP | 0x80) << 8) | 0x7f);
	unsigned char info[96];
	memset(info, 0, sizeof(info));
	check("entry information size", pt(GET_SYSCALL_INFO, pid, sizeof(info), (long)info), 80);
	check("entry op", info[0], 1);
	check("entry arch", *(uint32_t*)(info + 4), 0xc000003e);
	check("entry number", *(long*)(info + 24), SYS_getppid);
	check("skip the call", pt(POKEUSER, pid, U_ORIG_AX, -1), 0);
	check("trace to the exit", pt(SYSCALL, pid, 0, 0), 0);
	check("exit stop", wait_for(pid), ((SIGTRAP | 0x80) << 8) | 0x7f);
	memset(info, 0xee, sizeof(info));
	check("exit information, short buffer", pt(GET_SYSCALL_INFO, pid, 16, (long)info), 33);
	check("short buffer untouched past 16", info[16], 0xee);
	check("exit information", pt(GET_SYSCALL_INFO, pid, sizeof(info), (long)info), 33);
	check("exit op", info[0], 2);
	check("skipped call returns -ENOSYS", *(long*)(info + 24), -38);
	check("is error", info[32], 1);
	check("set the result", pt(POKEUSER, pid, U_AX, 4242), 0);
	/* Emulation: one stop at the entry, and the call never runs. */
	check("emulate the next call", pt(SYSEMU, pid, 0, 0), 0);
	check("emulation stop", wait_for(pid), ((SIGTRAP | 0x80) << 8) | 0x7f);
	check("emulated call's entry", pt(GET_SYSCALL_INFO, pid, sizeof(info), (long)info), 80);
	check("emulated number", *(long*)(info + 24), SYS_getppid);
	check("emulated result", pt(POKEUSER, pid, U_AX, 4343), 0);
	check("continue", pt(CONT, pid, 0, 0), 0);
	expect_exit("tracee got the tracer's results", pid, 0);
}

/* --- Queued signals and masks of a stopped tracee ---------------------------------------- */

enum { RT_SIG = 40 };

static void body_queued(void)
{
	raw(SYS_ioperm, 0x3f8, 8, 1, 0, 0);
	unsigned long block = (1UL << (SIGUSR1 - 1)) | (1UL << (RT_SIG - 1));
	raw(SYS_rt_sigprocmask, SIG_BLOCK, (long)&block, 0, 8, 0);
	for (int v = 11; v <= 22; v += 11) {
		int si[32] = { RT_SIG, 0, -1 /* SI_QUEUE */, 0, getpid(), 0, v };
		raw(SYS_rt_sigqueueinfo, getpid(), RT_SIG, (long)si, 0, 0);
	}
	raw(SYS_tgkill, getpid(), getpid(), SIGUSR1, 0, 0);
	raw(SYS_kill, getpid(), SIGSTOP, 0, 0, 0);
}

static void test_queued_signals(void)
{
	int pid = fork_traced(body_queued);
	check("continue to the queued stop", pt(CONT, pid, 0, 0), 0);
	check("queued stop", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	struct {
		unsigned long offset;
		unsigned int flags;
		int count;
	} arg = { 0, 1, 4 };
	int infos[4][32];
	check("peek the shared queue", pt(PEEKSIGINFO, pid, (long)&arg, (long)infos), 2);
	check("first entry", infos[0][0], RT_SIG);
	check("first value", infos[0][6], 11);
	check("second value", infos[1][6], 22);
	arg.offset = 1;
	check("peek from the second", pt(PEEKSIGINFO, pid, (long)&arg, (long)infos), 1);
	check("second first now", infos[0][6], 22);
	arg.offset = 0;
	arg.flags = 0;
	check("peek the thread's queue", pt(PEEKSIGINFO, pid, (long)&arg, (long)infos), 1);
	check("thread's entry", infos[0][0], SIGUSR1);
	arg.flags = 2;
	check("peek unknown flag", pt(PEEKSIGINFO, pid, (long)&arg, (long)infos), -22);
	arg.flags = 1;
	arg.count = -1;
	check("peek negative count", pt(PEEKSIGINFO, pid, (long)&arg, (long)infos), -22);

	unsigned long mask = 0, all = ~0UL;
	check("get mask", pt(GETSIGMASK, pid, 8, (long)&mask), 0);
	check("blocked signals", mask, (1UL << (SIGUSR1 - 1)) | (1UL << (RT_SIG - 1)));
	check("block everything", pt(SETSIGMASK, pid, 8, (long)&all), 0);
	unsigned long now = 0;
	pt(GETSIGMASK, pid, 8, (long)&now);
	check("but SIGKILL and SIGSTOP", now, ~((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1))));
	check("put the mask back", pt(SETSIGMASK, pid, 8, (long)&mask), 0);

	static unsigned char ports[8192];
	struct {
		void* base;
		unsigned long len;
	} iov = { ports, 1 << 20 };
	check("I/O permission set", pt(GETREGSET, pid, 0x201, (long)&iov), 0);
	check("cut to the bitmap", iov.len, 8192);
	check("0x3f8 allowed", (ports[0x3f8 / 8] >> (0x3f8 % 8)) & 1, 0);
	check("0x3f7 refused", (ports[0x3f7 / 8] >> (0x3f7 % 8)) & 1, 1);
	check("I/O permission set read-only", pt(0x4205 /* SETREGSET */, pid, 0x201, (long)&iov), -95);

	int si[32];
	check("get stop siginfo", pt(GETSIGINFO, pid, 0, (long)si), 0);
	si[1] = 7; /* si_errno */
	check("set stop siginfo", pt(SETSIGINFO, pid, 0, (long)si), 0);
	memset(si, 0, sizeof(si));
	pt(GETSIGINFO, pid, 0, (long)si);
	check("stop siginfo changed", si[1], 7);
	check("continue", pt(CONT, pid, 0, 0), 0);
	expect_exit("tracee with queued signals", pid, 0);
}

/* --- Events: fork, exit, exec ------------------------------------------------------------ */

static void body_events(void)
{
	int g = fork();
	if (g == 0)
		_exit(7);
	int st = 0;
	if (waitpid(g, &st, 0) != g || st != 7 << 8)
		_exit(20);
	execl("/bin/hello", "hello", (char*)0);
	_exit(21);
}

static void test_events(void)
{
	int pid = fork_traced(body_events);
	check("event options", pt(SETOPTIONS, pid, 0, OPT_FORK | OPT_EXEC | OPT_EXIT), 0);
	check("continue", pt(CONT, pid, 0, 0), 0);
	check("fork event", wait_for(pid), ((SIGTRAP | EV_FORK << 8) << 8) | 0x7f);
	unsigned long g = 0;
	check("event message", pt(GETEVENTMSG, pid, 0, (long)&g), 0);
	check("new child starts stopped", wait_for((int)g), (SIGSTOP << 8) | 0x7f);
	check("continue new child", pt(CONT, (int)g, 0, 0), 0);
	check("new child's exit event", wait_for((int)g), ((SIGTRAP | EV_EXIT << 8) << 8) | 0x7f);
	unsigned long code = 0;
	check("exit event message", pt(GETEVENTMSG, (int)g, 0, (long)&code), 0);
	check("exit code in the message", code, 7 << 8);
	check("continue exiting child", pt(CONT, (int)g, 0, 0), 0);
	check("tracer sees the exit", wait_for((int)g), 7 << 8);
	check("continue after fork", pt(CONT, pid, 0, 0), 0);
	check("exec event", wait_past_sigchld(pid), ((SIGTRAP | EV_EXEC << 8) << 8) | 0x7f);
	unsigned long old = 0;
	check("exec message", pt(GETEVENTMSG, pid, 0, (long)&old), 0);
	check("exec message is the pid", (long)old, pid);
	check("continue after exec", pt(CONT, pid, 0, 0), 0);
	check("exit event", wait_for(pid), ((SIGTRAP | EV_EXIT << 8) << 8) | 0x7f);
	check("continue to the end", pt(CONT, pid, 0, 0), 0);
	expect_exit("the exec'd program", pid, 0);
}

static void body_vfork(void)
{
	int v = vfork();
	if (v == 0)
		_exit(3);
	int st = 0;
	_exit(waitpid(v, &st, 0) == v && st == 3 << 8 ? 0 : 22);
}

/* The parent's vfork stops twice: at the creation and when the child lets
 * go of the shared address space. */
static void test_vfork_events(void)
{
	int pid = fork_traced(body_vfork);
	check("vfork options", pt(SETOPTIONS, pid, 0, OPT_VFORK | OPT_VFORK_DONE), 0);
	check("continue", pt(CONT, pid, 0, 0), 0);
	check("vfork event", wait_for(pid), ((SIGTRAP | EV_VFORK << 8) << 8) | 0x7f);
	unsigned long v = 0;
	pt(GETEVENTMSG, pid, 0, (long)&v);
	check("the vfork child starts stopped", wait_for((int)v), (SIGSTOP << 8) | 0x7f);
	check("continue the parent", pt(CONT, pid, 0, 0), 0);
	check("continue the vfork child", pt(CONT, (int)v, 0, 0), 0);
	check("vfork child exits", wait_for((int)v), 3 << 8);
	check("vfork-done event", wait_for(pid), ((SIGTRAP | EV_VFORK_DONE << 8) << 8) | 0x7f);
	unsigned long done = 0;
	pt(GETEVENTMSG, pid, 0, (long)&done);
	check("vfork-done names the child", done, v);
	check("continue after vfork", pt(CONT, pid, 0, 0), 0);
	check("parent's SIGCHLD", wait_for(pid), (SIGCHLD << 8) | 0x7f);
	check("continue to the end", pt(CONT, pid, 0, 0), 0);
	expect_exit("vforking tracee", pid, 0);
}

/* --- Attach, seize, detach, refusals ---------------------------------------------------------- */

static void kill_and_reap(int pid)
{
	kill(pid, SIGKILL);
	check("killed", wait_for(pid), SIGKILL);
}

static int attach_as_user(void)
{
	if (raw(SYS_setresuid, 1000, 1000, 1000, 0, 0) != 0)
		return 98;
	return pt(ATTACH, getppid(), 0, 0) == -1 /* EPERM */ ? 0 : 97;
}

static void test_attach(void)
{
	check("attach to self", pt(ATTACH, getpid(), 0, 0), -1);
	check("attach to a kernel thread", pt(ATTACH, 2, 0, 0), -1);
	check("attach to nobody", pt(ATTACH, 999999, 0, 0), -3);

	int pid = fork_sleeper();
	check("attach", pt(ATTACH, pid, 0, 0), 0);
	check("attach stops it", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	check("attach again", pt(ATTACH, pid, 0, 0), -1);
	long word = 0;
	check("peek attached", pt(PEEKDATA, pid, (long)&watched, (long)&word), 0);
	check("detach", pt(DETACH, pid, 0, 0), 0);
	check("peek after detach", pt(PEEKDATA, pid, (long)&watched, (long)&word), -3);

	check("seize with addr 1", pt(SEIZE, pid, 1, 0), -5);
	check("seize with 0x200000", pt(SEIZE, pid, 0, 0x200000), -22);
	check("seize", pt(SEIZE, pid, 0, 0), 0);
	check("peek while running", pt(PEEKDATA, pid, (long)&watched, (long)&word), -3);
	check("interrupt", pt(INTERRUPT, pid, 0, 0), 0);
	check("interrupt stop", wait_for(pid), (EV_STOP << 16) | (SIGTRAP << 8) | 0x7f);
	int si[32];
	check("interrupt siginfo", pt(GETSIGINFO, pid, 0, (long)si), 0);
	check("interrupt si_code", si[2], SIGTRAP | (EV_STOP << 8));
	/* A group stop of a seized task is a stop event; listening, it sees SIGCONT. */
	check("resume after the interrupt", pt(CONT, pid, 0, 0), 0);
	kill(pid, SIGSTOP);
	check("SIGSTOP shown first", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	check("let it stop", pt(CONT, pid, 0, SIGSTOP), 0);
	check("group stop event", wait_for(pid), (EV_STOP << 16) | (SIGSTOP << 8) | 0x7f);
	check("listen", pt(LISTEN, pid, 0, 0), 0);
	kill(pid, SIGCONT);
	check("continue event", wait_for(pid), (EV_STOP << 16) | (SIGTRAP << 8) | 0x7f);
	check("resume after the continue event", pt(CONT, pid, 0, 0), 0);
	check("SIGCONT shown", wait_for(pid), (SIGCONT << 8) | 0x7f);
	check("listen outside a stop event", pt(LISTEN, pid, 0, 0), -5);
	check("detach seized", pt(DETACH, pid, 0, 0), 0);
	kill_and_reap(pid);

	/* A group-stopped task moves into a tracing stop at attach. */
	pid = fork_sleeper();
	kill(pid, SIGSTOP);
	int st = -1;
	waitpid(pid, &st, WUNTRACED);
	check("group stop", st, (SIGSTOP << 8) | 0x7f);
	check("attach stopped", pt(ATTACH, pid, 0, 0), 0);
	check("tracer sees it stopped", wait_for(pid), (SIGSTOP << 8) | 0x7f);
	check("interrupt needs seize", pt(INTERRUPT, pid, 0, 0), -5);
	kill_and_reap(pid);

	fflush(stdout);
	int user = fork();
	if (user == 0)
		_exit(attach_as_user());
	expect_exit("unprivileged attach to init refused", user, 0);
}

/* A tracer that exits: a tracee seized with the exit-kill option dies, one
 * without it runs on untraced. */
static void test_tracer_exit(void)
{
	enum { OPT_EXITKILL = 0x100000 };
	int doomed = fork_sleeper();
	int survivor = fork_sleeper();
	fflush(stdout);
	int tracer = fork();
	if (tracer == 0) {
		if (pt(SEIZE, doomed, 0, OPT_EXITKILL) || pt(SEIZE, survivor, 0, 0))
			_exit(30);
		_exit(0);
	}
	expect_exit("tracer seized both", tracer, 0);
	check("exit-kill tracee killed", wait_for(doomed), SIGKILL);
	int st = -1;
	check("other tracee still runs", waitpid(survivor, &st, WNOHANG), 0);
	check("and is no longer traced", pt(ATTACH, survivor, 0, 0), 0);
	check("attached by a new tracer", wait_for(survivor), (SIGSTOP << 8) | 0x7f);
	kill_and_reap(survivor);
}

/* --- Hardware breakpoints ---------------------------------------------------------------- */

static volatile long bp_word __attribute__((aligned(8)));

__attribute__((noinline, aligned(16))) static void bp_func(void) { asm volatile("" ::: "memory"); }

static void body_breakpoint(void)
{
	((volatile int*)&bp_word)[1] = 5; /* the upper half: seen by an 8-byte watch only */
	bp_func();
}

static void test_breakpoints(void)
{
	int pid = fork_traced(body_breakpoint);
	long v = 0;
	check("DR0 address", pt(POKEUSER, pid, U_DR, (long)&bp_word), 0);
	check("DR0 reads back", pt(PEEKUSER, pid, U_DR, (long)&v), 0);
	check("DR0 value", v, (long)&bp_word);
	check("DR0 kernel address refused", pt(POKEUSER, pid, U_DR, (long)0xffff888000000000UL), -22);
	pt(PEEKUSER, pid, U_DR, (long)&v);
	check("DR0 unchanged", v, (long)&bp_word);
	check("DR4 refused", pt(POKEUSER, pid, U_DR + 4 * 8, 0), -5);
	/* Slot 0: an 8-byte write watch. */
	check("DR7 slot 0", pt(POKEUSER, pid, U_DR + 7 * 8, 0x90001), 0);
	/* Slot 0 to 4 bytes together with an I/O slot 1 that cannot be made:
	 * both are refused and slot 0 stays an 8-byte watch. */
	check("DR7 with a bad slot", pt(POKEUSER, pid, U_DR + 7 * 8, 0x2d0005), -22);
	pt(PEEKUSER, pid, U_DR + 7 * 8, (long)&v);
	check("DR7 rolled back", v, 0x90001);
	/* A misaligned 8-byte watch in slot 1: refused the same way. */
	check("DR1 address", pt(POKEUSER, pid, U_DR + 8, (long)&bp_word + 4), 0);
	check("DR7 misaligned slot 1", pt(POKEUSER, pid, U_DR + 7 * 8, 0x9d0005), -22);
	pt(PEEKUSER, pid, U_DR + 7 * 8, (long)&v);
	check("DR7 still rolled back", v, 0x90001);
	check("continue to the write", pt(CONT, pid, 0, 0), 0);
	check("breakpoint hit", wait_for(pid), (SIGTRAP << 8) | 0x7f);
	int si[32];
	pt(GETSIGINFO, pid, 0, (long)si);
	check("hit code", si[2], 4 /* TRAP_HWBKPT */);
	pt(PEEKUSER, pid, U_DR + 6 * 8, (long)&v);
	check("DR6 shows slot 0", v, 0xffff0ff1L);
	/* Slot 0 becomes an instruction breakpoint on bp_func. */
	check("all slots off", pt(POKEUSER, pid, U_DR + 7 * 8, 0), 0);
	check("DR0 to the function", pt(POKEUSER, pid, U_DR, (long)bp_func), 0);
	check("DR7 execute slot 0", pt(POKEUSER, pid, U_DR + 7 * 8, 0x1), 0);
	check("continue to the call", pt(CONT, pid, 0, 0), 0);
	check("instruction breakpoint hit", wait_for(pid), (SIGTRAP << 8) | 0x7f);
	pt(GETSIGINFO, pid, 0, (long)si);
	check("instruction hit code", si[2], 4);
	pt(PEEKUSER, pid, U_IP, (long)&v);
	check("stopped at the function", v, (long)bp_func);
	/* The resume flag lets the instruction run: no second hit. */
	check("continue", pt(CONT, pid, 0, 0), 0);
	expect_exit("watched tracee", pid, 0);
}

/* --- Speculation control ----------------------------------------------------------------- */

static void test_speculation(void)
{
	enum { GET = 52, SET = 53 };
	long ssb = raw(SYS_prctl, GET, 0, 0, 0, 0);
	check("store bypass state", ssb == 0 || ssb == 2, 1);
	check("store bypass not by prctl", raw(SYS_prctl, SET, 0, 4, 0, 0), -6);
	long ib = raw(SYS_prctl, GET, 1, 0, 0, 0);
	check("indirect branch state", ib == 0 || ib == 2, 1);
	check("indirect branch disable", raw(SYS_prctl, SET, 1, 4, 0, 0), -1);
	check("indirect branch enable", raw(SYS_prctl, SET, 1, 2, 0, 0), 0);
	check("L1D flush not configured", raw(SYS_prctl, GET, 2, 0, 0, 0), 8);
	check("L1D flush refused", raw(SYS_prctl, SET, 2, 2, 0, 0), -1);
	check("unknown control", raw(SYS_prctl, GET, 3, 0, 0, 0), -19);
	check("get with arg3", raw(SYS_prctl, GET, 0, 1, 0, 0), -22);
	check("set with arg4", raw(SYS_prctl, SET, 0, 4, 1, 0), -22);
}

int main(void)
{
	test_memory_and_registers();
	test_fp_registers();
	test_single_step();
	test_step_onto_popf();
	test_syscall_stops();
	test_queued_signals();
	test_events();
	test_vfork_events();
	test_attach();
	test_tracer_exit();
	test_breakpoints();
	test_speculation();
	if (!failures)
		printf("ptracetest: all passed\n");
	fflush(stdout);
	return failures ? 1 : 0;
}
