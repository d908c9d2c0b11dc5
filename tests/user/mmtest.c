/* The memory calls of a process from user mode: mappings, the break,
 * protections and their faults, remapping, advice, locking, residency,
 * sealing, fork copy-on-write, user pointers the kernel must refuse, call
 * numbers that do not exist, stack growth (far below the stack pointer,
 * the stack limit, the guard gap), duplicates of a shared mapping and
 * writes through /proc/self/mem. One line per check ("check <what>: ok"
 * or "check <what>: FAILED ..."), then "mmtest: all passed" only when
 * every check passed; the exit status counts the failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#define PAGE 4096UL
#define KERNEL_ADDRESS 0xffff800000000000UL

static int failures;

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static void check(const char* what, int ok, const char* detail_fmt, long a, long b)
{
	char buf[256], detail[128] = "";
	if (!ok) {
		snprintf(detail, sizeof(detail), detail_fmt, a, b);
		failures++;
	}
	snprintf(buf, sizeof(buf), "check %s: %s%s%s\n", what, ok ? "ok" : "FAILED", ok ? "" : " ", detail);
	say(buf);
}

/* A result against the one expected: "got X want Y" on failure. */
static void check_result(const char* what, long got, long want)
{
	check(what, got == want, "got %ld want %ld", got, want);
}

#include "rawsys.h"

static char* map_anon(unsigned long len, int prot)
{
	long r = SYS(SYS_mmap, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return r < 0 && r > -4096 ? NULL : (char*)r;
}

/* ---- faults caught by a handler ------------------------------------------ */

static sigjmp_buf fault_jump;
static volatile int fault_code;
static volatile long fault_addr, fault_error, fault_trap;

static void on_segv(int sig, siginfo_t* info, void* context)
{
	ucontext_t* uc = context;
	(void)sig;
	fault_code = info->si_code;
	fault_addr = (long)info->si_addr;
	fault_error = uc->uc_mcontext.gregs[REG_ERR];
	fault_trap = uc->uc_mcontext.gregs[REG_TRAPNO];
	siglongjmp(fault_jump, 1);
}

/* Touches p (writing when asked): 1 when that faulted. */
static int touch_faults(volatile char* p, int write)
{
	fault_code = 0;
	fault_addr = 0;
	if (sigsetjmp(fault_jump, 1))
		return 1;
	if (write)
		*p = 1;
	else
		(void)*p;
	return 0;
}

static void test_faults(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	check_result("sigaction SIGSEGV", sigaction(SIGSEGV, &sa, NULL), 0);

	char* p = map_anon(2 * PAGE, PROT_READ | PROT_WRITE);
	p[0] = 5;
	check_result("mprotect read-only", SYS(SYS_mprotect, p, PAGE, PROT_READ), 0);
	check_result("read of read-only page", p[0], 5);
	check("write to read-only page faults", touch_faults(p, 1), "no fault", 0, 0);
	check_result("write fault si_code SEGV_ACCERR", fault_code, SEGV_ACCERR);
	check_result("write fault si_addr", fault_addr, (long)p);
	check_result("write fault trap 14", fault_trap, 14);
	/* user, write, present */
	check_result("write fault error code", fault_error, 7);
	check("write to the next page still works", !touch_faults(p + PAGE, 1), "faulted", 0, 0);

	check_result("munmap second page", SYS(SYS_munmap, p + PAGE, PAGE), 0);
	check("read of unmapped page faults", touch_faults(p + PAGE + 8, 0), "no fault", 0, 0);
	check_result("unmapped fault si_code SEGV_MAPERR", fault_code, SEGV_MAPERR);
	check_result("unmapped fault si_addr", fault_addr, (long)(p + PAGE + 8));
	/* user, read, not present */
	check_result("unmapped fault error code", fault_error, 4);

	check_result("mprotect PROT_NONE", SYS(SYS_mprotect, p, PAGE, PROT_NONE), 0);
	check("read of PROT_NONE page faults", touch_faults(p, 0), "no fault", 0, 0);
	check_result("PROT_NONE fault si_code SEGV_ACCERR", fault_code, SEGV_ACCERR);
	check_result("mprotect back to read-write", SYS(SYS_mprotect, p, PAGE, PROT_READ | PROT_WRITE), 0);
	check("write after mprotect back", !touch_faults(p, 1) && p[0] == 1, "faulted", 0, 0);
	check_result("mprotect of unmapped range", SYS(SYS_mprotect, p + PAGE, PAGE, PROT_READ), -ENOMEM);
	check_result("mprotect unaligned", SYS(SYS_mprotect, p + 1, PAGE, PROT_READ), -EINVAL);
	SYS(SYS_munmap, p, PAGE);
}

/* ---- mmap, munmap, brk ---------------------------------------------------- */

static void test_mmap(void)
{
	char* p = map_anon(4 * PAGE, PROT_READ | PROT_WRITE);
	check("mmap anonymous", p != NULL && ((unsigned long)p & (PAGE - 1)) == 0, "got %ld", (long)p, 0);
	int zero = 1;
	for (unsigned long i = 0; i < 4 * PAGE; i++)
		zero &= p[i] == 0;
	check("anonymous memory reads zero", zero, "nonzero byte", 0, 0);
	memset(p, 0xa5, 4 * PAGE);
	check_result("munmap middle", SYS(SYS_munmap, p + PAGE, PAGE), 0);
	check_result("neighbours stay", p[0] + p[2 * PAGE], (char)0xa5 * 2);

	/* A free hint is taken as it stands. */
	long r = SYS(SYS_mmap, p + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	check_result("mmap at free hint", r, (long)(p + PAGE));
	check_result("hinted page is zero", p[PAGE], 0);
	/* MAP_FIXED replaces what is there. */
	r = SYS(SYS_mmap, p, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	check_result("mmap MAP_FIXED over a mapping", r, (long)p);
	check_result("MAP_FIXED page is fresh", p[0], 0);
	r = SYS(SYS_mmap, p, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	check_result("mmap MAP_FIXED_NOREPLACE over a mapping", r, -EEXIST);
	r = SYS(SYS_mmap, 0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	check_result("mmap length 0", r, -EINVAL);
	r = SYS(SYS_mmap, 0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100);
	check_result("mmap unaligned offset", r, -EINVAL);
	r = SYS(SYS_mmap, p + 1, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	check_result("mmap MAP_FIXED unaligned", r, -EINVAL);
	r = SYS(SYS_mmap, 0, PAGE, PROT_READ, MAP_ANONYMOUS, -1, 0);
	check_result("mmap neither private nor shared", r, -EINVAL);
	r = SYS(SYS_mmap, KERNEL_ADDRESS, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	check_result("mmap MAP_FIXED in kernel space", r, -ENOMEM);
	r = SYS(SYS_mmap, 0xffffffffff600000UL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	check_result("mmap MAP_FIXED over the entry area", r, -ENOMEM);
	r = SYS(SYS_mmap, 0, -PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	check_result("mmap length near 2^64", r, -ENOMEM);
	check_result("munmap length 0", SYS(SYS_munmap, p, 0), -EINVAL);
	check_result("munmap unaligned", SYS(SYS_munmap, p + 1, PAGE), -EINVAL);
	check_result("munmap kernel space", SYS(SYS_munmap, KERNEL_ADDRESS, PAGE), -EINVAL);
	check_result("munmap all", SYS(SYS_munmap, p, 4 * PAGE), 0);
	check_result("munmap of nothing", SYS(SYS_munmap, p, 4 * PAGE), 0);

	long start = SYS(SYS_brk, 0);
	check("brk query", start > 0, "got %ld", start, 0);
	long grown = SYS(SYS_brk, start + 3 * PAGE);
	check_result("brk grow", grown, start + 3 * (long)PAGE);
	char* b = (char*)start;
	b[0] = 1;
	b[3 * PAGE - 1] = 2;
	check_result("brk memory usable", b[0] + b[3 * PAGE - 1], 3);
	check_result("brk shrink", SYS(SYS_brk, start + PAGE), start + (long)PAGE);
	check("shrunk break unmapped", touch_faults(b + 2 * PAGE, 0), "no fault", 0, 0);
	check_result("brk regrow", SYS(SYS_brk, start + 3 * PAGE), start + 3 * (long)PAGE);
	check_result("regrown break reads zero", b[3 * PAGE - 1], 0);
	check_result("brk below start refused", SYS(SYS_brk, start - 64 * PAGE), start + 3 * (long)PAGE);
	check_result("brk back to start", SYS(SYS_brk, start), start);
}

/* ---- mremap, msync, madvise ---------------------------------------------- */

static void test_remap_advice(void)
{
	char* p = map_anon(2 * PAGE, PROT_READ | PROT_WRITE);
	p[0] = 11;
	p[PAGE] = 12;
	/* Keep the page after it taken so growing has to move. */
	char* blocker = (char*)SYS(SYS_mmap, p + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
				   -1, 0);
	check_result("blocker in place", (long)blocker, (long)(p + 2 * PAGE));
	long r = SYS(SYS_mremap, p, 2 * PAGE, 4 * PAGE, 0, 0);
	check_result("mremap grow in place blocked", r, -ENOMEM);
	r = SYS(SYS_mremap, p, 2 * PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0);
	check("mremap MREMAP_MAYMOVE grows", r > 0 && r != (long)p, "got %ld", r, 0);
	char* q = (char*)r;
	if (r > 0) {
		check_result("moved contents", q[0] + q[PAGE], 23);
		check_result("grown tail zero", q[3 * PAGE], 0);
		check("old place unmapped", touch_faults(p, 0), "no fault", 0, 0);
	}
	/* Move to a chosen place. */
	char* target = map_anon(4 * PAGE, PROT_READ);
	r = SYS(SYS_mremap, q, 4 * PAGE, 4 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, target);
	check_result("mremap MREMAP_FIXED", r, (long)target);
	if (r == (long)target)
		check_result("contents at the fixed place", target[0] + target[PAGE], 23);
	r = SYS(SYS_mremap, target, 4 * PAGE, PAGE, 0, 0);
	check_result("mremap shrink", r, (long)target);
	check("shrunk tail unmapped", touch_faults(target + PAGE, 0), "no fault", 0, 0);
	r = SYS(SYS_mremap, target, PAGE, 2 * PAGE, MREMAP_FIXED, target + 8 * PAGE);
	check_result("MREMAP_FIXED without MAYMOVE", r, -EINVAL);
	r = SYS(SYS_mremap, target + 1, PAGE, PAGE, 0, 0);
	check_result("mremap unaligned", r, -EINVAL);

	check_result("msync anonymous", SYS(SYS_msync, target, PAGE, MS_SYNC), 0);
	check_result("msync async", SYS(SYS_msync, target, PAGE, MS_ASYNC), 0);
	check_result("msync both flags", SYS(SYS_msync, target, PAGE, MS_SYNC | MS_ASYNC), -EINVAL);
	check_result("msync unmapped", SYS(SYS_msync, target + 32 * PAGE, PAGE, MS_SYNC), -ENOMEM);
	SYS(SYS_munmap, target, PAGE);
	SYS(SYS_munmap, blocker, PAGE);

	char* a = map_anon(2 * PAGE, PROT_READ | PROT_WRITE);
	memset(a, 7, 2 * PAGE);
	unsigned char vec[4] = {9, 9, 9, 9};
	check_result("mincore", SYS(SYS_mincore, a, 2 * PAGE, vec), 0);
	check_result("mincore touched pages resident", (vec[0] & 1) + (vec[1] & 1), 2);
	check_result("madvise MADV_DONTNEED", SYS(SYS_madvise, a, PAGE, MADV_DONTNEED), 0);
	check_result("mincore after DONTNEED", SYS(SYS_mincore, a, 2 * PAGE, vec), 0);
	check_result("dropped page not resident, next one is", (vec[0] & 1) * 2 + (vec[1] & 1), 1);
	check_result("dropped page reads zero", a[0] + a[PAGE - 1], 0);
	check_result("other page kept", a[PAGE], 7);
	check_result("madvise bad advice", SYS(SYS_madvise, a, PAGE, 12345), -EINVAL);
	check_result("madvise unaligned", SYS(SYS_madvise, a + 1, PAGE, MADV_NORMAL), -EINVAL);
	check_result("mincore unaligned", SYS(SYS_mincore, a + 1, PAGE, vec), -EINVAL);
	check_result("mincore unmapped", SYS(SYS_mincore, a + 64 * PAGE, PAGE, vec), -ENOMEM);
	check_result("mincore vector in kernel space", SYS(SYS_mincore, a, PAGE, KERNEL_ADDRESS), -EFAULT);
	SYS(SYS_munmap, a, 2 * PAGE);
}

/* ---- mlock, mseal --------------------------------------------------------- */

static void test_lock_seal(void)
{
	char* p = map_anon(2 * PAGE, PROT_READ | PROT_WRITE);
	unsigned char vec[2] = {0, 0};
	check_result("mlock", SYS(SYS_mlock, p, 2 * PAGE), 0);
	check_result("mincore of locked pages", SYS(SYS_mincore, p, 2 * PAGE, vec), 0);
	check_result("locked pages resident", (vec[0] & 1) + (vec[1] & 1), 2);
	check_result("munlock", SYS(SYS_munlock, p, 2 * PAGE), 0);
	check_result("mlock unmapped", SYS(SYS_mlock, p + 64 * PAGE, PAGE), -ENOMEM);
	check_result("mlockall MCL_CURRENT", SYS(SYS_mlockall, MCL_CURRENT), 0);
	check_result("munlockall", SYS(SYS_munlockall, 0), 0);
	check_result("mlockall no flags", SYS(SYS_mlockall, 0), -EINVAL);
	/* Future mappings come locked, so resident at once. */
	check_result("mlockall MCL_FUTURE", SYS(SYS_mlockall, MCL_FUTURE), 0);
	char* f = map_anon(2 * PAGE, PROT_READ | PROT_WRITE);
	vec[0] = vec[1] = 0;
	check_result("mincore of a mapping made locked", SYS(SYS_mincore, f, 2 * PAGE, vec), 0);
	check_result("locked mapping resident before any touch", (vec[0] & 1) + (vec[1] & 1), 2);
	check_result("madvise MADV_DONTNEED on locked", SYS(SYS_madvise, f, PAGE, MADV_DONTNEED), -EINVAL);
	check_result("munlockall after MCL_FUTURE", SYS(SYS_munlockall, 0), 0);
	SYS(SYS_munmap, f, 2 * PAGE);
	SYS(SYS_munmap, p, 2 * PAGE);

	char* s = map_anon(3 * PAGE, PROT_READ | PROT_WRITE);
	s[PAGE] = 3;
	check_result("mseal flags refused", SYS(462, s + PAGE, PAGE, 1), -EINVAL);
	check_result("mseal", SYS(462, s + PAGE, PAGE, 0), 0);
	check_result("munmap sealed", SYS(SYS_munmap, s + PAGE, PAGE), -EPERM);
	check_result("munmap over sealed", SYS(SYS_munmap, s, 3 * PAGE), -EPERM);
	check_result("mprotect sealed", SYS(SYS_mprotect, s + PAGE, PAGE, PROT_READ), -EPERM);
	check_result("mremap sealed", SYS(SYS_mremap, s + PAGE, PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0), -EPERM);
	long r = SYS(SYS_mmap, s + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	check_result("MAP_FIXED over sealed", r, -EPERM);
	check_result("sealed page intact", s[PAGE], 3);
	check_result("neighbours of sealed unmap", SYS(SYS_munmap, s, PAGE) + SYS(SYS_munmap, s + 2 * PAGE, PAGE), 0);
	check_result("mseal unmapped", SYS(462, s, PAGE, 0), -ENOMEM);
}

/* ---- fork ---------------------------------------------------------------- */

static void test_fork(void)
{
	char* p = map_anon(PAGE, PROT_READ | PROT_WRITE);
	p[0] = 'P';
	static char data_word = 'D';
	pid_t pid = fork();
	if (pid == 0) {
		int ok = p[0] == 'P' && data_word == 'D';
		p[0] = 'C';
		data_word = 'c';
		_exit(ok && p[0] == 'C' ? 42 : 1);
	}
	check("fork", pid > 0, "got %ld", pid, 0);
	int status = 0;
	long r = SYS(SYS_wait4, pid, &status, 0, 0);
	check_result("wait4 child", r, pid);
	check("child exit status 42", WIFEXITED(status) && WEXITSTATUS(status) == 42, "status %#lx", status, 0);
	check_result("parent keeps its page after the child wrote", p[0], 'P');
	check_result("parent keeps its data after the child wrote", data_word, 'D');
	p[0] = 'Q';
	check_result("parent writes its copy", p[0], 'Q');

	/* The parent writes after the fork; the child still reads its old
	 * value (the pipe orders the two). */
	int order[2];
	check_result("pipe for ordering", pipe(order), 0);
	pid = fork();
	if (pid == 0) {
		char go;
		close(order[1]);
		if (read(order[0], &go, 1) != 1)
			_exit(2);
		_exit(p[0] == 'Q' ? 43 : 3);
	}
	close(order[0]);
	p[0] = 'R';
	(void)!write(order[1], "g", 1);
	close(order[1]);
	r = SYS(SYS_wait4, pid, &status, 0, 0);
	check("child keeps its page after the parent wrote", r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 43,
	      "status %#lx", status, 0);
	check_result("parent sees its own write", p[0], 'R');

	/* A child with the inherited handler catches its fault: no
	 * "segfault at" line for it (the test case forbids one). */
	pid = fork();
	if (pid == 0)
		_exit(touch_faults((volatile char*)0xbeef000, 0) && fault_code == SEGV_MAPERR ? 44 : 4);
	r = SYS(SYS_wait4, pid, &status, 0, 0);
	check("child catches its own fault", r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 44, "status %#lx",
	      status, 0);

	/* A child that faults with no handler dies of SIGSEGV. */
	pid = fork();
	if (pid == 0) {
		signal(SIGSEGV, SIG_DFL);
		*(volatile char*)0xdead000 = 1;
		_exit(0);
	}
	r = SYS(SYS_wait4, pid, &status, 0, 0);
	check_result("wait4 faulting child", r, pid);
	check("faulting child killed by SIGSEGV", WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "status %#lx",
	      status, 0);
	check_result("wait4 no children", SYS(SYS_wait4, -1, &status, 0, 0), -ECHILD);
	SYS(SYS_munmap, p, PAGE);
}

/* ---- user pointers ------------------------------------------------------- */

struct bad_pointer_case {
	const char* what;
	long n, a, b, c, d;
	long want, also; /* the error, or another the call may give */
};

static void test_user_pointers(void)
{
	/* The hole stays between two mapped pages, so nothing is put there. */
	char* buf = map_anon(3 * PAGE, PROT_READ | PROT_WRITE);
	char* hole = buf + PAGE;
	SYS(SYS_munmap, hole, PAGE);
	int fd = open("/init", O_RDONLY);
	check("open /init", fd >= 0, "got %ld", fd, 0);
	int pipefd[2];
	check_result("pipe", pipe(pipefd), 0);
	const long K = (long)KERNEL_ADDRESS, H = (long)hole;
	const struct bad_pointer_case cases[] = {
		{"read into kernel space", SYS_read, fd, K, 16, 0, -EFAULT, -EFAULT},
		{"read into unmapped page", SYS_read, fd, H, 16, 0, -EFAULT, -EFAULT},
		{"read wrapping length", SYS_read, fd, (long)buf, -1, 0, -EFAULT, -EINVAL},
		{"write from kernel space", SYS_write, pipefd[1], K, 16, 0, -EFAULT, -EFAULT},
		{"write from unmapped page", SYS_write, pipefd[1], H, 16, 0, -EFAULT, -EFAULT},
		{"write wrapping length", SYS_write, pipefd[1], (long)buf + 16, -16, 0, -EFAULT, -EINVAL},
		{"pread64 kernel space", SYS_pread64, fd, K, 16, 0, -EFAULT, -EFAULT},
		{"uname kernel space", SYS_uname, K, 0, 0, 0, -EFAULT, -EFAULT},
		{"uname unmapped page", SYS_uname, H, 0, 0, 0, -EFAULT, -EFAULT},
		{"getresuid kernel space", SYS_getresuid, K, (long)buf, (long)buf + 8, 0, -EFAULT, -EFAULT},
		{"getresuid unmapped page", SYS_getresuid, (long)buf, H, (long)buf + 8, 0, -EFAULT, -EFAULT},
		{"getresgid kernel space", SYS_getresgid, (long)buf, (long)buf + 4, K, 0, -EFAULT, -EFAULT},
		{"sysinfo kernel space", SYS_sysinfo, K, 0, 0, 0, -EFAULT, -EFAULT},
		{"rt_sigaction act kernel space", SYS_rt_sigaction, SIGUSR1, K, 0, 8, -EFAULT, -EFAULT},
		{"rt_sigaction old unmapped", SYS_rt_sigaction, SIGUSR1, 0, H, 8, -EFAULT, -EFAULT},
		{"rt_sigprocmask set kernel space", SYS_rt_sigprocmask, SIG_BLOCK, K, 0, 8, -EFAULT, -EFAULT},
		{"pipe kernel space", SYS_pipe, K, 0, 0, 0, -EFAULT, -EFAULT},
		{"open path kernel space", SYS_open, K, O_RDONLY, 0, 0, -EFAULT, -EFAULT},
		{"open path unmapped", SYS_open, H, O_RDONLY, 0, 0, -EFAULT, -EFAULT},
		{"readv iovec kernel space", SYS_readv, fd, K, 1, 0, -EFAULT, -EFAULT},
		{"fstat buffer kernel space", SYS_fstat, fd, K, 0, 0, -EFAULT, -EFAULT},
		{"fstat buffer unmapped", SYS_fstat, fd, H, 0, 0, -EFAULT, -EFAULT},
		{"stat path kernel space", SYS_stat, K, (long)buf, 0, 0, -EFAULT, -EFAULT},
		{"getcwd kernel space", SYS_getcwd, K, 256, 0, 0, -EFAULT, -EFAULT},
		{"getcwd unmapped", SYS_getcwd, H, 256, 0, 0, -EFAULT, -EFAULT},
		{"poll count past the records", SYS_poll, (long)buf, 0xffffffffL, 0, 0, -EINVAL, -EFAULT},
		{"poll kernel space", SYS_poll, K, 1, 0, 0, -EFAULT, -EFAULT},
		{"rt_sigpending kernel space", SYS_rt_sigpending, K, 8, 0, 0, -EFAULT, -EFAULT},
		{"sigaltstack old kernel space", SYS_sigaltstack, 0, K, 0, 0, -EFAULT, -EFAULT},
		{"getcpu kernel space", SYS_getcpu, K, 0, 0, 0, -EFAULT, -EFAULT},
		{"getrandom kernel space", SYS_getrandom, K, 16, 0, 0, -EFAULT, -EFAULT},
		{"mincore vector wraps", SYS_mincore, (long)buf, PAGE, -8, 0, -EFAULT, -ENOMEM},
		{"munmap wrapping length", SYS_munmap, (long)buf, -PAGE, 0, 0, -EINVAL, -EINVAL},
		{"mprotect wrapping length", SYS_mprotect, (long)buf, -PAGE, PROT_READ, 0, -ENOMEM, -EINVAL},
		{"mlock wrapping length", SYS_mlock, (long)buf, -PAGE, 0, 0, -ENOMEM, -EINVAL},
		{"madvise wrapping length", SYS_madvise, (long)buf, -PAGE, MADV_NORMAL, 0, -EINVAL, -ENOMEM},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct bad_pointer_case* c = &cases[i];
		long r = SYS(c->n, c->a, c->b, c->c, c->d);
		char what[96];
		snprintf(what, sizeof(what), "refused: %s", c->what);
		check(what, r == c->want || r == c->also, "got %ld want %ld", r, c->want);
	}
	check_result("refused: statx buffer kernel space", SYS(SYS_statx, AT_FDCWD, "/init", 0, 0x7ff, K), -EFAULT);
	/* A length past the buffer: what fits before the hole, no more. */
	check_result("getrandom stops at the unmapped page", SYS(SYS_getrandom, buf, -1L, 0), (long)PAGE);
	/* Nothing of the kernel's reached the pipe. */
	check_result("write to pipe", SYS(SYS_write, pipefd[1], "x", 1), 1);
	char two[2] = {0, 0};
	check_result("pipe holds only what was written", SYS(SYS_read, pipefd[0], two, 2) * 256 + two[0], 256 + 'x');
	close(fd);
	close(pipefd[0]);
	close(pipefd[1]);
	SYS(SYS_munmap, buf, 3 * PAGE);
}

/* ---- call numbers -------------------------------------------------------- */

static void test_numbers(void)
{
	static const long numbers[] = {463, 464, 511, 512, 1000, 0x7fffffffL, -1L, 0x40000000L | SYS_getpid};
	for (unsigned i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
		char what[64];
		snprintf(what, sizeof(what), "call number %ld gives ENOSYS", numbers[i]);
		check_result(what, SYS(numbers[i], 0, 0, 0), -ENOSYS);
	}
	check_result("getpid still answers", SYS(SYS_getpid, 0), getpid());
}

/* ---- stack growth ---------------------------------------------------------- */

/* A frame of 200 KiB: the call's first access is far below the stack
 * pointer it started with. */
static __attribute__((noinline)) int big_frame(void)
{
	volatile char buf[200 * 1024];
	buf[0] = 1;
	buf[sizeof(buf) - 1] = 2;
	return buf[0] + buf[sizeof(buf) - 1];
}

struct stack_probe {
	const char* what;
	unsigned long depth;     /* the one byte touched, below this frame */
	unsigned long limit;     /* RLIMIT_STACK first, when not 0 */
	unsigned long map_depth; /* a page mapped this far below, when not 0 */
	int map_prot;
	int want; /* the child's exit status, or 128 + its signal */
};

/* The probe in a child with default signal actions: its exit status, or
 * 128 + the signal that ended it. */
static int stack_probe_run(const struct stack_probe* pr)
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGSEGV, SIG_DFL);
		unsigned long top = (unsigned long)__builtin_frame_address(0) & ~(PAGE - 1);
		if (pr->limit) {
			struct rlimit rl = {pr->limit, RLIM_INFINITY};
			if (setrlimit(RLIMIT_STACK, &rl))
				_exit(2);
		}
		if (pr->map_depth && SYS(SYS_mmap, top - pr->map_depth, PAGE, pr->map_prot,
					 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != (long)(top - pr->map_depth))
			_exit(3);
		if (!pr->depth)
			_exit(big_frame() == 3 ? 0 : 4);
		volatile char* p = (volatile char*)(top - pr->depth);
		*p = 1;
		_exit(*p == 1 ? 0 : 5);
	}
	int status = 0;
	if (SYS(SYS_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

static void test_stack_growth(void)
{
	const unsigned long K = 1024, M = 1024 * 1024;
	static const struct stack_probe probes[] = {
		{"stack: a 200 KiB frame", 0, 0, 0, 0, 0},
		{"stack: one access 4 MiB down", 4 * M, 0, 0, 0, 0},
		{"stack: 512 KiB within a 1 MiB limit", 512 * K, M, 0, 0, 0},
		{"stack: 2 MiB beyond a 1 MiB limit", 2 * M, M, 0, 0, 128 + SIGSEGV},
		{"stack: 1.5 MiB down, a mapping at 3 MiB", 3 * M / 2, 0, 3 * M, PROT_READ, 0},
		{"stack: guard gap above a readable mapping", 5 * M / 2, 0, 3 * M, PROT_READ, 128 + SIGSEGV},
		{"stack: no guard gap above an inaccessible one", 5 * M / 2, 0, 3 * M, PROT_NONE, 0},
	};
	for (unsigned i = 0; i < sizeof(probes) / sizeof(probes[0]); i++)
		check_result(probes[i].what, stack_probe_run(&probes[i]), probes[i].want);
}

/* ---- duplicates of shared mappings; the process's own memory as a file ------ */

/* Runs the checks of fn in a child with the default fault action, so that
 * a fault ends the child (and shows) instead of jumping to a stale place;
 * its failures count here. */
static void in_child(const char* what, void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGSEGV, SIG_DFL);
		const int before = failures;
		fn();
		_exit(failures - before);
	}
	int status = 0;
	long r = SYS(SYS_wait4, pid, &status, 0, 0);
	check(what, r == pid && WIFEXITED(status), "status %#lx", status, 0);
	if (r == pid && WIFEXITED(status))
		failures += WEXITSTATUS(status);
}

static void test_remap_duplicate(void)
{
	/* A shared mapping of a file in the current directory. */
	int fd = open("mremap-duplicate", O_RDWR | O_CREAT | O_TRUNC, 0600);
	check_result("file to share", fd >= 0 && ftruncate(fd, 2 * PAGE) == 0, 1);
	char* shared = (char*)SYS(SYS_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	unlink("mremap-duplicate");
	check("shared file mapping", (long)shared > 0, "got %ld", (long)shared, 0);
	if ((long)shared < 0)
		return;
	shared[0] = 'a';
	long r = SYS(SYS_mremap, shared, 0, 2 * PAGE, MREMAP_MAYMOVE, 0);
	check("mremap old size 0 duplicates a shared mapping", r > 0 && r != (long)shared, "got %ld", r, 0);
	if (r > 0 && r != (long)shared) {
		char* dup = (char*)r;
		dup[PAGE] = 'b';
		check_result("duplicate shows the original's page", dup[0], 'a');
		check_result("original shows the duplicate's write", shared[PAGE], 'b');
		SYS(SYS_munmap, dup, 2 * PAGE);
	}
	check_result("original stays after the duplicate goes", shared[0] + shared[PAGE], 'a' + 'b');
	SYS(SYS_munmap, shared, 2 * PAGE);
	char* private = map_anon(PAGE, PROT_READ | PROT_WRITE);
	check_result("mremap old size 0 of a private mapping", SYS(SYS_mremap, private, 0, PAGE, MREMAP_MAYMOVE, 0),
		     -EINVAL);
	SYS(SYS_munmap, private, PAGE);
}

static __attribute__((noinline)) int patch_target(void) { return 7; }

/* /proc/self/mem writes through page protections: the program's own text
 * (a private file mapping) and a read-only anonymous page. */
static void test_self_mem(void)
{
	mkdir("/proc", 0555);
	(void)mount("proc", "/proc", "proc", 0, NULL);
	int fd = open("/proc/self/mem", O_RDWR);
	check("open /proc/self/mem", fd >= 0, "errno %ld", errno, 0);
	volatile unsigned char* text = (volatile unsigned char*)(uintptr_t)patch_target;
	const unsigned char old = text[0], new = (unsigned char)~old;
	check_result("write own text through /proc/self/mem", pwrite(fd, &new, 1, (off_t)(uintptr_t)text) == 1 ? 0 : -errno,
		     0);
	check_result("own text shows the write", text[0], new);
	check_result("write it back", pwrite(fd, &old, 1, (off_t)(uintptr_t)text), 1);
	check_result("patched function runs as before", patch_target(), 7);
	char* ro = map_anon(PAGE, PROT_READ);
	check_result("write a read-only page through /proc/self/mem", pwrite(fd, "x", 1, (off_t)(uintptr_t)ro), 1);
	check_result("read-only page shows the write", ro[0], 'x');
	check_result("unmapped address through /proc/self/mem", pwrite(fd, "x", 1, 0x10000) == -1 ? errno : 0, EIO);
	SYS(SYS_munmap, ro, PAGE);
	close(fd);
}

int main(void)
{
	test_faults();
	test_mmap();
	test_remap_advice();
	test_lock_seal();
	test_fork();
	test_user_pointers();
	test_numbers();
	test_stack_growth();
	in_child("mremap duplicates ran to the end", test_remap_duplicate);
	in_child("/proc/self/mem checks ran to the end", test_self_mem);
	if (failures) {
		char buf[64];
		snprintf(buf, sizeof(buf), "mmtest: %d failed\n", failures);
		say(buf);
		return 1;
	}
	say("mmtest: all passed\n");
	return 0;
}
