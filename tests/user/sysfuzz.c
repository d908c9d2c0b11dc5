/* sysfuzz: random system calls from forked children, as the first process.
 *
 * Each child makes a bounded number of calls, numbers 0..462, with
 * arguments drawn from values that trouble kernels: null, kernel and
 * non-canonical addresses, -1, huge lengths, small valid buffers and
 * buffers that run into an unmapped page, paths, descriptors. rt_sigreturn
 * gets a forged frame (selectors, addresses, FPU image). Every choice comes
 * from one seed and the child's index, so a child's calls can be made
 * again: SYSFUZZ_ONLY=<index> runs that child alone and prints each call.
 *
 * Settings come from the environment (name=value words on the kernel
 * command line): SYSFUZZ_SEED, SYSFUZZ_CHILDREN (per identity),
 * SYSFUZZ_CALLS (per child), SYSFUZZ_SECONDS (per identity), SYSFUZZ_JOBS
 * (children at a time), SYSFUZZ_UIDS (identities, "0,1000"), SYSFUZZ_ONLY.
 *
 * Calls that would end the run itself are left out or aimed elsewhere:
 * exit and exit_group, reboot, signals and limits aimed at the first
 * process or at every process, the console's log level. A child that
 * outlives its time is killed; one that survives SIGKILL is a failure. The
 * kernel's own reports (oops, warnings, panics) are judged by the guest
 * case; their "Comm:" names the child ("fz<index>").
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "rawsys.h"

#define MAX_NR 463
#define MAX_JOBS 16
#define BUF_PAGES 4
#define PAGE 4096UL

/* ---- Settings ------------------------------------------------------------ */

struct settings {
	uint64_t seed;
	long children, calls, seconds, jobs, only;
	int uids[4], nr_uids;
};

static long env_long(const char* name, long dflt)
{
	const char* v = getenv(name);
	return v && *v ? strtol(v, NULL, 0) : dflt;
}

static void settings_read(struct settings* s)
{
	const char* seed = getenv("SYSFUZZ_SEED");
	s->seed = seed && *seed ? strtoull(seed, NULL, 0) : 1;
	s->children = env_long("SYSFUZZ_CHILDREN", 300);
	s->calls = env_long("SYSFUZZ_CALLS", 60);
	s->seconds = env_long("SYSFUZZ_SECONDS", 15);
	s->only = env_long("SYSFUZZ_ONLY", -1);
	cpu_set_t cpus;
	long ncpu = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
	s->jobs = env_long("SYSFUZZ_JOBS", 2 * ncpu);
	if (s->jobs < 1)
		s->jobs = 1;
	if (s->jobs > MAX_JOBS)
		s->jobs = MAX_JOBS;
	const char* uids = getenv("SYSFUZZ_UIDS");
	char list[64];
	snprintf(list, sizeof(list), "%s", uids && *uids ? uids : "0,1000");
	s->nr_uids = 0;
	for (char* tok = strtok(list, ","); tok && s->nr_uids < 4; tok = strtok(NULL, ","))
		s->uids[s->nr_uids++] = atoi(tok);
}

/* ---- Random choices -------------------------------------------------------- */

static uint64_t rng_state;

static uint64_t rnd(void)
{
	/* splitmix64: any seed, including 0, gives a full-period stream. */
	uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

static uint64_t below(uint64_t n) { return n ? rnd() % n : 0; }
static int chance(int percent) { return (int)below(100) < percent; }

#define PICK(array) ((array)[below(sizeof(array) / sizeof((array)[0]))])

static const uint64_t kernel_addresses[] = {
	0xffffffff81000000ULL, 0xffff888000000000ULL, 0xffff888000001000ULL, 0xfffffe0000000000ULL,
	0xfffffe0000001000ULL, 0xffffc90000000000ULL, 0xffffea0000000000ULL, 0xffffffffff600000ULL,
	0xffffffffffffe000ULL, 0xffff800000000000ULL, 0xfffffffffffff000ULL, 0xffffffff80000000ULL,
};
static const uint64_t noncanonical[] = {
	0x0000800000000000ULL, 0x8000000000000000ULL, 0xdead000000000000ULL, 0x00007ffffffff000ULL,
	0x0000800000000000ULL - 8, 0x7fffffffffffffffULL, 0xffff7fffffffffffULL, 0x00ff000000000000ULL,
};
static const uint64_t huge_lengths[] = {
	0x7fffffffULL, 0x80000000ULL, 0xffffffffULL, 0x100000000ULL, 0x7fffffffffffffffULL,
	0xffffffffffffffffULL, 0x4000000000000000ULL, 1ULL << 47, (1ULL << 47) - PAGE, 0x10000000ULL,
};
static const char* const paths[] = {
	"/", ".", "..", "/tmp", "/tmp/fz", "/tmp/fz-dir", "/tmp/fz-link", "/proc", "/proc/self", "/proc/self/maps",
	"/proc/self/status", "/proc/self/fd", "/proc/self/exe", "/dev/null", "/dev", "/bin/hello", "/script",
	"/chainB1", "/nonexistent", "", "proc", "tmpfs", "ramfs", "sysfs", "/tmp/fz/../fz", "//tmp///fz",
	"/proc/meminfo", "/proc/sys/kernel/hostname", "fz-relative",
};

/* The child's memory to aim at: read-write pages followed by an unmapped
 * page, a read-only page, strings, a forged signal frame. */
struct arena {
	unsigned char* rw;   /* BUF_PAGES pages, then a guard page */
	unsigned char* ro;   /* one read-only page */
	unsigned char* fpu;  /* an FPU image template for forged frames */
	unsigned long fpu_size;
	unsigned char* frame_stack; /* where forged frames are built */
	int fds[8], nfds;
};

static struct arena arena;

static uint64_t rw_pointer(void)
{
	uint64_t off = below(BUF_PAGES * PAGE);
	return (uint64_t)arena.rw + (chance(50) ? off & ~7UL : off);
}

/* A pointer whose range runs into the unmapped page after the buffers. */
static uint64_t edge_pointer(void) { return (uint64_t)arena.rw + BUF_PAGES * PAGE - 1 - below(64); }

static uint64_t small_value(void)
{
	switch (below(5)) {
	case 0: return below(4);
	case 1: return below(65);
	case 2: return below(4097);
	case 3: return arena.nfds ? (uint64_t)arena.fds[below(arena.nfds)] : 0;
	default: return 1ULL << below(32);
	}
}

static uint64_t any_value(void)
{
	switch (below(16)) {
	case 0:
	case 1: return small_value();
	case 2:
	case 3: return rw_pointer();
	case 4: return edge_pointer();
	case 5: return (uint64_t)PICK(paths);
	case 6: return 0;
	case 7: return PICK(kernel_addresses) + (chance(30) ? below(PAGE) : 0);
	case 8: return PICK(noncanonical);
	case 9: return chance(50) ? ~0ULL : (uint64_t)-(int64_t)(1 + below(4096));
	case 10: return PICK(huge_lengths);
	case 11: return (uint64_t)arena.ro + below(PAGE);
	case 12: return rnd() & rnd(); /* sparse flag words */
	case 13: return (1ULL << below(64)) | (chance(50) ? 1ULL << below(64) : 0);
	case 14: return arena.nfds ? (uint64_t)arena.fds[below(arena.nfds)] : 3;
	default: return rnd();
	}
}

/* Buffers hold words that look like pointers and lengths, so that arrays
 * of structures (iovecs, message headers, clone arguments) reach further. */
static void arena_scribble(void)
{
	uint64_t* w = (uint64_t*)arena.rw;
	unsigned long words = BUF_PAGES * PAGE / 8;
	unsigned long n = 16 + below(256);
	for (unsigned long i = 0; i < n; i++) {
		unsigned long at = below(words);
		w[at] = chance(40) ? rw_pointer() : chance(50) ? small_value() : any_value();
	}
	if (chance(20)) {
		unsigned long at = below(BUF_PAGES * PAGE - 64);
		snprintf((char*)arena.rw + at, 64, "%s", PICK(paths));
	}
}

/* ---- Calls that would end the run -------------------------------------- */

static int call_skipped(long nr)
{
	return nr == 60 /* exit */ || nr == 231 /* exit_group */ || nr == 169 /* reboot */;
}

/* A process id argument that could reach the first process or everyone. */
static uint64_t pid_aimed_safely(uint64_t v)
{
	int32_t pid = (int32_t)v;
	if (pid == 1 || pid == -1 || (pid < 0 && pid != INT32_MIN))
		return (uint64_t)getpid();
	return v;
}

static void args_aim(long nr, uint64_t* a)
{
	switch (nr) {
	case 62:  /* kill */
	case 129: /* rt_sigqueueinfo */
	case 200: /* tkill */
	case 434: /* pidfd_open */
	case 302: /* prlimit64 */
	case 203: /* sched_setaffinity */
		a[0] = pid_aimed_safely(a[0]);
		break;
	case 234: /* tgkill */
	case 297: /* rt_tgsigqueueinfo */
		a[0] = pid_aimed_safely(a[0]);
		a[1] = pid_aimed_safely(a[1]);
		break;
	case 101: /* ptrace: a stopped first process would stop the run */
		a[1] = pid_aimed_safely(a[1]);
		break;
	case 141: /* setpriority: who */
		a[1] = pid_aimed_safely(a[1]);
		break;
	case 103: /* syslog: console off, on and level would hide the kernel's reports */
		if ((int)a[0] >= 6 && (int)a[0] <= 8)
			a[0] = 10;
		break;
	}
}

/* ---- The raw call and the forged signal return ------------------------- */

static int forks(long nr) { return nr == 56 || nr == 57 || nr == 58 || nr == 435; }

/* The call for the numbers that create a task: the new task (which may
 * share this stack, or have a random one) ends in the instructions right
 * after the system call, touching no stack. */
static long fuzz_fork_call(long nr, const uint64_t* a)
{
	register long r10 asm("r10") = (long)a[3];
	register long r8 asm("r8") = (long)a[4];
	register long r9 asm("r9") = (long)a[5];
	long r;
	asm volatile("syscall\n\t"
		     "testq %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "movl $60, %%eax\n\t"
		     "xorl %%edi, %%edi\n\t"
		     "syscall\n\t"
		     "ud2\n\t"
		     "1:\n\t"
		     : "=a"(r)
		     : "a"(nr), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9)
		     : "rcx", "r11", "memory");
	return r;
}

/* rt_sigreturn with the stack pointer just above a forged frame's return
 * slot. A frame the kernel accepts resumes wherever its ip says: at
 * sigreturn_landing (with its sp on the forged frame stack) it comes back
 * here with the callee-saved registers of the caller. */
extern long forged_sigreturn(unsigned long frame_sp);
asm(".text\n"
    ".globl forged_sigreturn\n"
    "forged_sigreturn:\n\t"
    "pushq %rbx\n\tpushq %rbp\n\tpushq %r12\n\tpushq %r13\n\tpushq %r14\n\tpushq %r15\n\t"
    "movq %rsp, sigreturn_saved_sp(%rip)\n\t"
    "movq %rdi, %rsp\n\t"
    "movl $15, %eax\n\t"
    "syscall\n\t"
    ".globl stack_probe\n"
    "stack_probe:\n\t" /* a resumed frame's first stack access */
    "pushq $0\n\t"
    "ud2\n"
    ".globl sigreturn_landing\n"
    "sigreturn_landing:\n\t"
    "movq sigreturn_saved_sp(%rip), %rsp\n\t"
    "popq %r15\n\tpopq %r14\n\tpopq %r13\n\tpopq %r12\n\tpopq %rbp\n\tpopq %rbx\n\t"
    "ret\n"
    ".data\n"
    ".balign 8\n"
    "sigreturn_saved_sp: .quad 0\n"
    ".text\n");
extern char sigreturn_landing[], stack_probe[];

/* Offsets in the signal frame (from its return slot). */
enum {
	SF_UC_FLAGS = 0x08, SF_SS_BASE = 0x18, SF_SS_FLAGS = 0x20, SF_SS_SIZE = 0x28, SF_R8 = 0x30, SF_RSP = 0xa8, SF_RIP = 0xb0, SF_EFLAGS = 0xb8,
	SF_CS = 0xc0, SF_SS = 0xc6, SF_FPSTATE = 0xe8, SF_SIGMASK = 0x130, SF_SIZE = 0x1b8,
};

static const uint16_t selectors[] = { 0x33, 0x2b, 0x23, 0x10, 0x18, 0x00, 0x03, 0x7b, 0x08, 0x28, 0x30, 0x40, 0xfffb };

/* The FPU image: the one a real signal gave this process, changed where
 * the kernel must check (header bits, sizes, magic words, MXCSR). */
static void fpu_image_forge(unsigned char* img)
{
	memcpy(img, arena.fpu, arena.fpu_size);
	switch (below(8)) {
	case 0: break;
	case 1: *(uint64_t*)(img + 512) = rnd(); break;           /* features present */
	case 2: *(uint64_t*)(img + 520) = 1ULL << 63 | 3; break;   /* compacted */
	case 3: img[528 + below(48)] = (unsigned char)(1 + below(255)); break; /* reserved */
	case 4: *(uint32_t*)(img + 24) = (uint32_t)rnd(); break;   /* MXCSR */
	case 5: *(uint32_t*)(img + 464 + 16) = (uint32_t)below(8192); break; /* xstate size */
	case 6: *(uint64_t*)(img + 464 + 8) = rnd(); break;        /* descriptor's features */
	default: img[below(arena.fpu_size)] ^= (unsigned char)(1 << below(8)); break;
	}
}

static void sigreturn_forge(uint64_t* a)
{
	unsigned char* stack = arena.frame_stack; /* 4 pages: frame, FPU image, a stack for the landing */
	unsigned char* f = stack + PAGE;
	for (unsigned int i = 0; i < SF_SIZE; i += 8)
		*(uint64_t*)(f + i) = chance(60) ? rnd() & 0xffff : any_value();
	static const uint64_t uc_flags[] = { 0, 2, 4, 6, 7, 3 };
	*(uint64_t*)(f + SF_UC_FLAGS) = chance(80) ? PICK(uc_flags) : rnd();
	*(uint32_t*)(f + SF_SS_FLAGS) = chance(80) ? 2 /* SS_DISABLE */ : (uint32_t)rnd();
	*(uint64_t*)(f + SF_SS_BASE) = 0, *(uint64_t*)(f + SF_SS_SIZE) = 0;
	uint64_t ip = (uint64_t)sigreturn_landing;
	if (chance(35))
		ip = chance(50) ? PICK(noncanonical) : chance(50) ? PICK(kernel_addresses) : any_value();
	*(uint64_t*)(f + SF_RIP) = ip;
	uint64_t sp = (uint64_t)(stack + 4 * PAGE - 256);
	if (chance(20))
		sp = chance(50) ? PICK(noncanonical) : any_value();
	*(uint64_t*)(f + SF_RSP) = sp;
	*(uint64_t*)(f + SF_EFLAGS) = chance(70) ? 0x202 : rnd();
	*(uint16_t*)(f + SF_CS) = chance(60) ? 0x33 : PICK(selectors);
	*(uint16_t*)(f + SF_SS) = chance(60) ? 0x2b : chance(80) ? PICK(selectors) : (uint16_t)rnd();
	unsigned char* img = stack + 2 * PAGE;
	uint64_t fp = 0;
	if (arena.fpu_size && chance(70)) {
		fpu_image_forge(img);
		fp = (uint64_t)img;
	} else if (chance(50)) {
		fp = any_value();
	}
	*(uint64_t*)(f + SF_FPSTATE) = fp;
	*(uint64_t*)(f + SF_SIGMASK) = chance(80) ? 0 : rnd();
	a[0] = (uint64_t)(f + 8);
}

/* ---- Known frames -------------------------------------------------------- */

/* Forged frames whose outcome is known: each runs in a child, whose
 * handler (on an alternate stack) or landing prints one line. */
static void arena_setup(void);

enum fpu_kind { FPU_NONE, FPU_FOREIGN_FEATURE, FPU_PENDING_X87 };

struct known_frame {
	const char* name;
	uint16_t cs, ss;
	uint64_t uc_flags, ip, sp;
	enum fpu_kind fpu;
};

#define NONCANONICAL 0x0000800000000000ULL
#define UC_STRICT 6 /* the saved SS is there, and is restored as it is */
#define UC_LAX 2

static const struct known_frame known_frames[] = {
	{ "strict bad ss", 0x33, 0x13, UC_STRICT, 0, 0, FPU_NONE },
	{ "lax bad ss", 0x33, 0x13, UC_LAX, 0, 0, FPU_NONE },
	{ "null cs", 0x00, 0x2b, UC_STRICT, 0, 0, FPU_NONE },
	{ "data selector as cs", 0x2b, 0x2b, UC_STRICT, 0, 0, FPU_NONE },
	{ "non-canonical ip", 0x33, 0x2b, UC_STRICT, NONCANONICAL, 0, FPU_NONE },
	{ "non-canonical sp", 0x33, 0x2b, UC_STRICT, 1, NONCANONICAL + PAGE, FPU_NONE },
	{ "foreign xstate feature", 0x33, 0x2b, UC_STRICT, 0, 0, FPU_FOREIGN_FEATURE },
	{ "pending x87 exception", 0x33, 0x2b, UC_STRICT, 0, 0, FPU_PENDING_X87 },
};

static const char* known_name;

static void known_signal(int sig, siginfo_t* info, void* ctx)
{
	ucontext_t* uc = ctx;
	printf("sysfuzz: frame %s: signal %d code %d trap %lld error %#llx ip %#llx\n", known_name, sig, info->si_code,
	       uc->uc_mcontext.gregs[REG_TRAPNO], uc->uc_mcontext.gregs[REG_ERR], uc->uc_mcontext.gregs[REG_RIP]);
	fflush(stdout);
	_exit(0);
}

static void known_frame_run(const struct known_frame* k)
{
	known_name = k->name;
	static char altstack[4 * 8192];
	stack_t ss = { .ss_sp = altstack, .ss_size = sizeof(altstack) };
	sigaltstack(&ss, NULL);
	struct sigaction sa = { .sa_sigaction = known_signal, .sa_flags = SA_SIGINFO | SA_ONSTACK };
	int sigs[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP };
	for (unsigned int i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
		sigaction(sigs[i], &sa, NULL);
	unsigned char* f = arena.frame_stack + PAGE;
	memset(f, 0, SF_SIZE);
	*(uint64_t*)(f + SF_UC_FLAGS) = k->uc_flags;
	/* The frame's alternate stack is the one the handlers need. */
	*(uint64_t*)(f + SF_SS_BASE) = (uint64_t)altstack;
	*(uint64_t*)(f + SF_SS_SIZE) = sizeof(altstack);
	*(uint64_t*)(f + SF_RIP) = k->ip == 0 ? (uint64_t)sigreturn_landing : k->ip == 1 ? (uint64_t)stack_probe : k->ip;
	*(uint64_t*)(f + SF_RSP) = k->sp ? k->sp : (uint64_t)(arena.frame_stack + 4 * PAGE - 256);
	*(uint64_t*)(f + SF_EFLAGS) = 0x202;
	*(uint16_t*)(f + SF_CS) = k->cs;
	*(uint16_t*)(f + SF_SS) = k->ss;
	unsigned char* img = arena.frame_stack + 2 * PAGE;
	if (k->fpu != FPU_NONE) {
		memcpy(img, arena.fpu, arena.fpu_size);
		*(uint64_t*)(f + SF_FPSTATE) = (uint64_t)img;
	}
	if (k->fpu == FPU_FOREIGN_FEATURE) {
		if (arena.fpu_size <= 512) {
			printf("sysfuzz: frame %s: no XSAVE\n", k->name);
			_exit(0);
		}
		*(uint64_t*)(img + 512) |= 1ULL << 62; /* a feature no processor here has */
	}
	if (k->fpu == FPU_PENDING_X87) {
		*(uint16_t*)(img + 0) = 0x037e; /* invalid operation unmasked */
		*(uint16_t*)(img + 2) = 0x0081; /* and pending */
	}
	fflush(stdout);
	forged_sigreturn((unsigned long)(f + 8));
	unsigned short ss_now;
	asm volatile("movw %%ss, %0" : "=r"(ss_now));
	printf("sysfuzz: frame %s: returned, ss %#x\n", k->name, ss_now);
	fflush(stdout);
	_exit(0);
}

/* A tracer gives its stopped tracee a code selector of ring 0 with the
 * user's privilege bits: the tracee's return to user mode faults, and the
 * tracer sees it stop with SIGSEGV. */
static void traced_bad_cs_run(void)
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		_exit(0);
	}
	int status;
	waitpid(pid, &status, 0);
	long set = ptrace(PTRACE_POKEUSER, pid, (void*)offsetof(struct user_regs_struct, cs), (void*)0x1b);
	ptrace(PTRACE_CONT, pid, NULL, NULL);
	waitpid(pid, &status, 0);
	printf("sysfuzz: traced bad cs: set %ld, %s %d\n", set, WIFSTOPPED(status) ? "stopped by" : "status",
	       WIFSTOPPED(status) ? WSTOPSIG(status) : status);
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
}

static void known_frames_run(void)
{
	rng_state = 1;
	arena_setup();
	for (unsigned int i = 0; i < sizeof(known_frames) / sizeof(known_frames[0]); i++) {
		fflush(stdout);
		int pid = fork();
		if (pid == 0)
			known_frame_run(&known_frames[i]);
		int status;
		waitpid(pid, &status, 0);
		if (!WIFEXITED(status) || WEXITSTATUS(status))
			printf("sysfuzz: frame %s: FAILED: child status %#x\n", known_frames[i].name, status);
	}
}

/* ---- One child ------------------------------------------------------------ */

/* What a child is doing, in memory its parent shares: read after a hang. */
struct slot {
	volatile int pid, index, call;
	volatile long nr;
	volatile uint64_t args[6];
};

static struct slot* slots;
static int verbose_fd = -1;

static void fpu_capture(int sig, siginfo_t* info, void* ctx)
{
	(void)sig, (void)info;
	ucontext_t* uc = ctx;
	void* fp = uc->uc_mcontext.fpregs;
	if (!fp)
		return;
	unsigned long size = 512;
	uint32_t* sw = (uint32_t*)((char*)fp + 464);
	if (sw[0] == 0x46505853 && sw[1] <= 3 * PAGE) /* the software descriptor's extended size */
		size = sw[1];
	memcpy(arena.fpu, fp, size);
	arena.fpu_size = size;
}

static void arena_setup(void)
{
	unsigned char* m = mmap(NULL, (BUF_PAGES + 2) * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	arena.rw = m;
	munmap(m + BUF_PAGES * PAGE, PAGE); /* the guard page */
	arena.ro = m + (BUF_PAGES + 1) * PAGE;
	memset(arena.ro, 0x5a, PAGE);
	mprotect(arena.ro, PAGE, PROT_READ);
	arena.fpu = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	arena.frame_stack = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	/* A real frame's FPU image, the template for forged ones. */
	struct sigaction sa = { .sa_sigaction = fpu_capture, .sa_flags = SA_SIGINFO };
	sigaction(SIGUSR1, &sa, NULL);
	raise(SIGUSR1);
	signal(SIGUSR1, SIG_DFL);
	for (unsigned long i = 0; i < BUF_PAGES * PAGE; i++)
		arena.rw[i] = (unsigned char)rnd();
}

static void fds_setup(void)
{
	for (int fd = 0; fd < 64; fd++)
		if (fd != verbose_fd)
			close(fd);
	int null = open("/dev/null", O_RDWR);
	if (null < 0) {
		int p[2];
		pipe2(p, O_NONBLOCK);
		null = p[0];
	}
	dup2(null, 0), dup2(null, 1), dup2(null, 2);
	int p[2];
	if (pipe2(p, O_NONBLOCK) == 0)
		arena.fds[arena.nfds++] = p[0], arena.fds[arena.nfds++] = p[1];
	static const char* const opened[] = { "/tmp/fz", "/", "/proc/self/status", "/tmp/fz-dir" };
	for (unsigned int i = 0; i < sizeof(opened) / sizeof(opened[0]); i++) {
		int fd = open(opened[i], O_RDONLY | O_NONBLOCK);
		if (fd >= 0)
			arena.fds[arena.nfds++] = fd;
	}
	int rw = open("/tmp/fz", O_RDWR | O_NONBLOCK);
	if (rw >= 0)
		arena.fds[arena.nfds++] = rw;
	arena.fds[arena.nfds++] = 0;
}

static void limits_setup(void)
{
	struct rlimit fsize = { 1 << 20, 1 << 20 }, as = { 128 << 20, 128 << 20 }, nofile = { 64, 64 };
	struct rlimit core = { 0, 0 }, memlock = { 1 << 16, 1 << 16 };
	setrlimit(RLIMIT_FSIZE, &fsize);
	setrlimit(RLIMIT_AS, &as);
	setrlimit(RLIMIT_NOFILE, &nofile);
	setrlimit(RLIMIT_CORE, &core);
	setrlimit(RLIMIT_MEMLOCK, &memlock);
}

static uint64_t child_seed(uint64_t seed, int uid, long index)
{
	return seed * 0x100000001b3ULL ^ (uint64_t)uid << 40 ^ (uint64_t)index;
}

static void call_print(long index, int call, long nr, const uint64_t* a)
{
	if (verbose_fd >= 0)
		dprintf(verbose_fd, "sysfuzz: child %ld call %d: %ld(%#lx, %#lx, %#lx, %#lx, %#lx, %#lx)\n", index, call, nr,
			a[0], a[1], a[2], a[3], a[4], a[5]);
}

static void child_run(const struct settings* s, int uid, long index, struct slot* slot)
{
	char name[32];
	snprintf(name, sizeof(name), "fz%d", (int)index);
	prctl(PR_SET_NAME, name);
	setsid();
	if (uid == 0)
		unshare(CLONE_NEWNS); /* mounts stay the child's own where the kernel allows */
	limits_setup();
	if (uid != 0 && (setresgid(uid, uid, uid) || setresuid(uid, uid, uid)))
		_exit(3);
	rng_state = child_seed(s->seed, uid, index);
	arena_setup();
	fds_setup();
	for (int call = 0; call < s->calls; call++) {
		if (chance(30))
			arena_scribble();
		long nr;
		do
			nr = (long)below(MAX_NR);
		while (call_skipped(nr));
		uint64_t a[6];
		for (int i = 0; i < 6; i++)
			a[i] = any_value();
		args_aim(nr, a);
		if (nr == 15)
			sigreturn_forge(a);
		slot->call = call, slot->nr = nr;
		for (int i = 0; i < 6; i++)
			slot->args[i] = a[i];
		call_print(index, call, nr, a);
		if (nr == 15)
			forged_sigreturn(a[0]);
		else if (forks(nr))
			fuzz_fork_call(nr, a);
		else
			sys6(nr, (long)a[0], (long)a[1], (long)a[2], (long)a[3], (long)a[4], (long)a[5]);
	}
	_exit(0);
}

/* ---- The first process ------------------------------------------------ */

static long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	nanosleep(&ts, NULL);
}

struct job {
	int pid;
	long index, started, killed;
};

struct tally {
	long children, by_signal, timed_out;
};

static int failures;

static void slot_report(const struct settings* s, int uid, const struct job* j, const struct slot* sl, const char* what)
{
	printf("sysfuzz: FAILED seed %lu uid %d child %ld (pid %d): %s, in call %d: %ld(%#lx, %#lx, %#lx, %#lx, %#lx, "
	       "%#lx); again with SYSFUZZ_SEED=%lu SYSFUZZ_UIDS=%d SYSFUZZ_ONLY=%ld\n",
	       s->seed, uid, j->index, j->pid, what, sl->call, sl->nr, sl->args[0], sl->args[1], sl->args[2],
	       sl->args[3], sl->args[4], sl->args[5], s->seed, uid, j->index);
	fflush(stdout);
	failures++;
}

/* Reaps whatever ended, orphaned grandchildren too. */
static void reap(struct job* jobs, long njobs, struct tally* t)
{
	for (;;) {
		int status;
		int pid = waitpid(-1, &status, WNOHANG | __WALL);
		if (pid <= 0)
			return;
		for (long i = 0; i < njobs; i++) {
			if (jobs[i].pid != pid)
				continue;
			if (WIFSIGNALED(status) && !jobs[i].killed)
				t->by_signal++;
			jobs[i].pid = 0;
			slots[i].pid = 0;
		}
	}
}

static void phase_run(const struct settings* s, int uid)
{
	const long child_ms = 1000, kill_grace_ms = 20000;
	long deadline = now_ms() + s->seconds * 1000;
	struct job jobs[MAX_JOBS] = { 0 };
	struct tally t = { 0 };
	long next = s->only >= 0 ? s->only : 0;
	long end = s->only >= 0 ? s->only + 1 : s->children;
	printf("sysfuzz: seed %lu uid %d: children %ld..%ld, %ld calls each, %ld at a time, %ld s\n", s->seed, uid, next,
	       end - 1, s->calls, s->jobs, s->seconds);
	fflush(stdout);
	for (;;) {
		long running = 0;
		for (long i = 0; i < s->jobs; i++) {
			struct job* j = &jobs[i];
			if (!j->pid && next < end && now_ms() < deadline) {
				long index = next++;
				slots[i] = (struct slot){ .index = (int)index };
				fflush(stdout);
				int pid = fork();
				if (pid == 0)
					child_run(s, uid, index, &slots[i]);
				if (pid < 0) {
					printf("sysfuzz: FAILED seed %lu: fork: %d\n", s->seed, errno);
					failures++;
					return;
				}
				*j = (struct job){ .pid = pid, .index = index, .started = now_ms() };
				slots[i].pid = pid;
				t.children++;
			}
			if (!j->pid)
				continue;
			running++;
			long age = now_ms() - j->started;
			if (!j->killed && age > child_ms && s->only < 0) {
				kill(j->pid, SIGKILL);
				j->killed = now_ms();
				t.timed_out++;
			} else if (j->killed && now_ms() - j->killed > kill_grace_ms) {
				slot_report(s, uid, j, &slots[i], "still alive 20 s after SIGKILL");
				j->pid = 0;
			}
		}
		if (!running && (next >= end || now_ms() >= deadline))
			break;
		sleep_ms(2);
		reap(jobs, s->jobs, &t);
	}
	sleep_ms(20);
	reap(jobs, s->jobs, &t);
	printf("sysfuzz: uid %d: %ld children, %ld ended by a signal, %ld stopped at their time limit\n", uid, t.children,
	       t.by_signal, t.timed_out);
	fflush(stdout);
}

/* The slots are shared with the children where the kernel shares memory
 * (anonymous or file-backed); otherwise each child has its own, and a hang
 * report names the child without its call. */
static void slots_setup(void)
{
	size_t size = sizeof(struct slot) * MAX_JOBS;
	slots = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (slots != MAP_FAILED)
		return;
	int fd = open("/tmp/fz-slots", O_CREAT | O_RDWR, 0600);
	if (fd >= 0 && ftruncate(fd, (off_t)size) == 0)
		slots = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (slots == MAP_FAILED) {
		printf("sysfuzz: no shared memory for the children's slots (%d): hangs are reported without their call\n",
		       errno);
		slots = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	}
	if (fd >= 0)
		close(fd);
}

/* Somewhere for the children's paths to lead. */
static void world_setup(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/tmp", 01777);
	mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
	chmod("/dev/null", 0666);
	int fd = open("/tmp/fz", O_CREAT | O_RDWR, 0666);
	if (fd >= 0) {
		write(fd, "sysfuzz\n", 8);
		fchmod(fd, 0666);
		close(fd);
	}
	mkdir("/tmp/fz-dir", 0777);
	chmod("/tmp/fz-dir", 0777);
	symlink("/tmp/fz", "/tmp/fz-link");
	int adj = open("/proc/self/oom_score_adj", O_WRONLY);
	if (adj >= 0) {
		write(adj, "-1000", 5);
		close(adj);
	}
}

int main(void)
{
	struct settings s;
	settings_read(&s);
	setvbuf(stdout, NULL, _IOLBF, 0);
	world_setup();
	if (s.only >= 0)
		verbose_fd = dup2(1, 100);
	slots_setup();
	if (s.only < 0) {
		traced_bad_cs_run();
		known_frames_run();
	}
	for (int i = 0; i < s.nr_uids; i++)
		phase_run(&s, s.uids[i]);
	/* Afterwards the machine still forks, runs and reaps a child. */
	fflush(stdout);
	int pid = fork();
	if (pid == 0)
		_exit(7);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) {
		printf("sysfuzz: FAILED seed %lu: a plain child after the run: status %#x\n", s.seed, status);
		failures++;
	}
	if (failures)
		printf("sysfuzz: seed %lu: %d failures\n", s.seed, failures);
	else
		printf("sysfuzz: seed %lu: all passed\n", s.seed);
	fflush(stdout);
	return failures ? 1 : 0;
}
