// A first user program without a program loader: a few instructions copied
// into a page mapped user-accessible by hand, run in ring 3 by a thread of
// the test, issuing system calls and storing what comes back in a data
// page the test then reads. A timed spin in user mode lets the timer
// interrupt arrive from ring 3 as well.
#include <asm/cpu_setup.h>
#include <asm/fpu.h>
#include <asm/io_bitmap.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/gfp.h>
#include <tarvo/kthread.h>
#include <tarvo/page.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "user_space.h"

// The program. Results go to the data page right after the code page
// (RIP-relative, so the copy runs wherever it is mapped); the stack is the
// top of that page.
#define USER_DATA(slot) "user_prog_start + 0x1000 + " #slot " * 8(%rip)"
#define USER_MAGIC "0x5a5aa5a5c3c33c3c"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "user_prog_start:\n"
    // 0: getpid
    "	movl $39, %eax\n"
    "	syscall\n"
    "	movq %rax, " USER_DATA(0) "\n"
    // 1: a number past the table
    "	movl $1000, %eax\n"
    "	syscall\n"
    "	movq %rax, " USER_DATA(1) "\n"
    // 2: an unconfigured call
    "	movl $163, %eax\n"
    "	syscall\n"
    "	movq %rax, " USER_DATA(2) "\n"
    // 3: upper half of rax ignored: 0x1_0000_0000 + 186 is gettid
    "	movabsq $0x1000000ba, %rax\n"
    "	syscall\n"
    "	movq %rax, " USER_DATA(3) "\n"
    // 4: number -1 leaves -ENOSYS in rax
    "	movq $-1, %rax\n"
    "	syscall\n"
    "	movq %rax, " USER_DATA(4) "\n"
    // 5-10: registers the call must keep, rcx/r11 as SYSRET leaves them
    "	movabsq $" USER_MAGIC ", %rbx\n"
    "	movq %rbx, %rbp\n"
    "	movq %rbx, %rdi\n"
    "	movq %rbx, %rdx\n"
    "	movq %rbx, %r10\n"
    "	movq %rbx, %r15\n"
    "	movl $24, %eax\n" // sched_yield
    "	syscall\n"
    "user_prog_after_yield:\n"
    "	movq %rbp, " USER_DATA(5) "\n"
    "	movq %rdi, " USER_DATA(6) "\n"
    "	movq %rdx, " USER_DATA(7) "\n"
    "	movq %r10, " USER_DATA(8) "\n"
    "	movq %rcx, " USER_DATA(9) "\n"
    "	movq %r11, " USER_DATA(10) "\n"
    // 11: a spin long enough for timer interrupts to land in ring 3; r15
    // must come back from every one of them.
    "	movl $40000000, %ecx\n"
    "1:	decl %ecx\n"
    "	jnz 1b\n"
    "	movq %r15, " USER_DATA(11) "\n"
    // 12: the stack works
    "	pushq $77\n"
    "	popq %rax\n"
    "	movq %rax, " USER_DATA(12) "\n"
    "	movl $60, %eax\n" // exit(42)
    "	movl $42, %edi\n"
    "	syscall\n"
    "	ud2\n"
    "user_prog_end:\n"
    ".popsection\n");

// The FPU program: seed at data[0]; XMMr = { seed + r, ~(seed + r) }; the
// x87 top = the seed's low half; 2000 yields; registers stored at
// data[8 + 2r] and data[1]; exit status 7.
#define FPU_DATA(off) "fpu_prog_start + 0x1000 + " #off "(%rip)"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fpu_prog_start:\n"
    "	movq " FPU_DATA(0) ", %rbx\n"
    "	movl %ebx, " FPU_DATA(16) "\n"
    "	movl $0, " FPU_DATA(20) "\n"
    "	fildq " FPU_DATA(16) "\n"
    ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n"
    "	leaq \\r(%rbx), %rax\n"
    "	movq %rax, " FPU_DATA(32) "\n"
    "	notq %rax\n"
    "	movq %rax, " FPU_DATA(40) "\n"
    "	movdqu " FPU_DATA(32) ", %xmm\\r\n"
    ".endr\n"
    "	movl $2000, %r12d\n"
    "1:	movl $24, %eax\n"
    "	syscall\n"
    "	decl %r12d\n"
    "	jnz 1b\n"
    ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n"
    "	movdqu %xmm\\r, fpu_prog_start + 0x1000 + 64 + \\r * 16(%rip)\n"
    ".endr\n"
    "	fistpq " FPU_DATA(8) "\n"
    "	movl $60, %eax\n"
    "	movl $7, %edi\n"
    "	syscall\n"
    "	ud2\n"
    "fpu_prog_end:\n"
    ".popsection\n");

// The port program: system calls 173 and 172 with good and bad arguments,
// leaving the UART's ports (0x3f8-0x3ff) allowed; then the UART's scratch
// register (0x3ff); then giving the ports up. Results at data[0..9], exit
// status 9.
#define IO_DATA(slot) "io_prog_start + 0x1000 + " #slot " * 8(%rip)"
#define IO_SYSCALL(nr, a, b, c, slot)                                              \
	"	movl $" #nr ", %eax\n	movl $" #a ", %edi\n	movl $" #b ", %esi\n" \
	"	movl $" #c ", %edx\n	syscall\n	movq %rax, " IO_DATA(slot) "\n"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "io_prog_start:\n"
    IO_SYSCALL(173, 0x3f8, 8, 1, 0)
    IO_SYSCALL(173, 65535, 1, 0, 1)
    IO_SYSCALL(173, 65535, 2, 0, 2)
    IO_SYSCALL(173, 0, 0, 0, 3)
    IO_SYSCALL(172, 4, 0, 0, 4)
    IO_SYSCALL(172, 3, 0, 0, 5)
    IO_SYSCALL(172, 0, 0, 0, 6)
    "	movw $0x3ff, %dx\n"
    "	movb $0x5a, %al\n"
    "	outb %al, %dx\n"
    "	xorl %eax, %eax\n"
    "	inb %dx, %al\n"
    "	movq %rax, " IO_DATA(7) "\n"
    "	movb $0xa5, %al\n"
    "	outb %al, %dx\n"
    "	xorl %eax, %eax\n"
    "	inb %dx, %al\n"
    "	movq %rax, " IO_DATA(8) "\n"
    IO_SYSCALL(173, 0x3f8, 8, 0, 9)
    "	movl $60, %eax\n"
    "	movl $9, %edi\n"
    "	syscall\n"
    "	ud2\n"
    "io_prog_end:\n"
    ".popsection\n");

// A program in the highest user page: a system call returning there may
// not use SYSRET (the page below the user limit is the last it may return
// to), so each comes back through IRET. Data in the page below; results
// at data[0..1], exit status 5.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "top_prog_start:\n"
    "	movl $39, %eax\n"
    "	syscall\n"
    "	movq %rax, top_prog_start - 0x1000(%rip)\n"
    "	movl $1000, %eax\n"
    "	syscall\n"
    "	movq %rax, top_prog_start - 0x1000 + 8(%rip)\n"
    "	movl $60, %eax\n"
    "	movl $5, %edi\n"
    "	syscall\n"
    "	ud2\n"
    "top_prog_end:\n"
    ".popsection\n");

// The getpid benchmark: the time-stamp counter around 10000 getpid calls
// and around 10000 calls of a user function doing the same register work
// (under "-icount shift=0" the counter counts instructions). data[0] and
// data[1] the two deltas; exit status 11.
#define BENCH_DATA(slot) "bench_prog_start + 0x1000 + " #slot " * 8(%rip)"
#define BENCH_TIMED_LOOP(body, slot)                                              \
	"	rdtsc\n	shlq $32, %rdx\n	orq %rax, %rdx\n	movq %rdx, %r13\n" \
	"	movl $10000, %r12d\n"                                                  \
	"1:	" body "\n	decl %r12d\n	jnz 1b\n"                                \
	"	rdtsc\n	shlq $32, %rdx\n	orq %rax, %rdx\n	subq %r13, %rdx\n" \
	"	movq %rdx, " BENCH_DATA(slot) "\n"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "bench_prog_start:\n"
    BENCH_TIMED_LOOP("movl $39, %eax\n	syscall", 0)
    BENCH_TIMED_LOOP("movl $39, %eax\n	call 2f", 1)
    "	movl $60, %eax\n"
    "	movl $11, %edi\n"
    "	syscall\n"
    "	ud2\n"
    "2:	movl $1, %eax\n"
    "	ret\n"
    "bench_prog_end:\n"
    ".popsection\n");

extern "C" const char bench_prog_start[], bench_prog_end[];
extern "C" const char top_prog_start[], top_prog_end[];
extern "C" const char user_prog_start[], user_prog_end[], user_prog_after_yield[];
extern "C" const char fpu_prog_start[], fpu_prog_end[];
extern "C" const char io_prog_start[], io_prog_end[];

namespace tarvo {
namespace {

// An otherwise unused slot of the top-level table: user addresses there
// belong to nobody else.
constexpr unsigned long USER_CODE = 0x0000200000000000UL;
constexpr unsigned long USER_MAGIC_VALUE = 0x5a5aa5a5c3c33c3cUL;

using namespace ktest_user;

} // namespace

KTEST(user_syscall_round_trip)
{
	user_space us;
	bool built = user_space_build(&us, USER_CODE, user_prog_start, user_prog_end);
	KEXPECT(built);
	if (!built) {
		user_space_free(&us);
		return;
	}
	int pid = user_program_start(&us, "ktest-user");
	KEXPECT(pid > 0);
	int status = user_program_wait(pid);
	KEXPECT(status == (42 << 8));

	const long* out = reinterpret_cast<const long*>(us.data);
	KEXPECT(out[0] == pid);
	KEXPECT(out[1] == -ENOSYS);
	KEXPECT(out[2] == -ENOSYS);
	KEXPECT(out[3] == pid);
	KEXPECT(out[4] == -ENOSYS);
	for (int slot = 5; slot <= 8; slot++)
		KEXPECT(static_cast<unsigned long>(out[slot]) == USER_MAGIC_VALUE);
	KEXPECT(static_cast<unsigned long>(out[9]) == USER_CODE + (user_prog_after_yield - user_prog_start));
	KEXPECT(out[10] & X86_EFLAGS_IF);
	KEXPECT(static_cast<unsigned long>(out[11]) == USER_MAGIC_VALUE);
	KEXPECT(out[12] == 77);
	printk("user round trip: pid %d status %#x\n", pid, status);
	user_space_free(&us);
}

// Two programs, each filling the x87 stack top and all sixteen XMM
// registers from a seed the test put in its data page, then yielding many
// times so that they and the test's threads take turns on the CPU; after
// that each stores its registers back for the test to compare.
KTEST(user_fpu_survives_switches)
{
	constexpr int N = 2;
	user_space us[N];
	int pids[N];
	bool built = true;
	for (int i = 0; i < N; i++) {
		built &= user_space_build(&us[i], USER_CODE + i * (1UL << PGDIR_SHIFT), fpu_prog_start, fpu_prog_end);
		if (built)
			reinterpret_cast<u64*>(us[i].data)[0] = 0x1111111111111111UL * (i + 1) + 0x0102030405060708UL;
	}
	KEXPECT(built);
	for (int i = 0; built && i < N; i++)
		pids[i] = user_program_start(&us[i], "ktest-fpu");
	for (int i = 0; built && i < N; i++) {
		// Kernel FPU use in between must not leak into the programs.
		kernel_fpu_begin_mask(FPU_KERNEL_X87 | FPU_KERNEL_MXCSR);
		kernel_fpu_end();
		KEXPECT(user_program_wait(pids[i]) == (7 << 8));
		const u64* out = reinterpret_cast<const u64*>(us[i].data);
		u64 seed = out[0];
		for (int r = 0; r < 16; r++) {
			KEXPECT(out[8 + 2 * r] == seed + r);
			KEXPECT(out[9 + 2 * r] == ~(seed + r));
		}
		KEXPECT(out[1] == (seed & 0xffffffffUL)); // the x87 stack top
	}
	for (user_space& u : us)
		user_space_free(&u);
}

// The program's port accesses reach the device through the task-state
// segment's bitmap (level 3 came and went before them).
KTEST(user_ioperm_ports)
{
	user_space us;
	bool built = user_space_build(&us, USER_CODE, io_prog_start, io_prog_end);
	KEXPECT(built);
	if (built) {
		KEXPECT(user_program_wait(user_program_start(&us, "ktest-io")) == (9 << 8));
		const long* out = reinterpret_cast<const long*>(us.data);
		const long expected[] = { 0, 0, -EINVAL, -EINVAL, -EINVAL, 0, 0, 0x5a, 0xa5, 0 };
		for (unsigned int i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
			KEXPECT(out[i] == expected[i]);
			if (out[i] != expected[i])
				printk("ioperm slot %u: %ld\n", i, out[i]);
		}
		// The test's own thread has no permissions: the map is invalid.
		KEXPECT(this_cpu_addr(&cpu_tss_rw)->x86_tss.io_bitmap_base == IO_BITMAP_OFFSET_INVALID);
	}
	user_space_free(&us);
}

// The last user page: every return is by IRET, and the program goes on.
KTEST(user_syscall_iret_return)
{
	constexpr unsigned long TOP_PAGE = 0x7ffffffff000UL;
	static_assert(TOP_PAGE > SYSRET_MAX_IP);
	user_space us;
	bool built = user_space_build(&us, TOP_PAGE, top_prog_start, top_prog_end, true);
	KEXPECT(built);
	if (built) {
		int pid = user_program_start(&us, "ktest-top");
		KEXPECT(user_program_wait(pid) == (5 << 8));
		const long* out = reinterpret_cast<const long*>(us.data);
		KEXPECT(out[0] == pid);
		KEXPECT(out[1] == -ENOSYS);
	}
	user_space_free(&us);
}

// Not a test of behaviour: prints the getpid round trip's cost for
// bench/syscall_entry.py.
KTEST(user_getpid_bench)
{
	user_space us;
	bool built = user_space_build(&us, USER_CODE, bench_prog_start, bench_prog_end);
	KEXPECT(built);
	if (built) {
		KEXPECT(user_program_wait(user_program_start(&us, "ktest-bench")) == (11 << 8));
		const unsigned long* out = reinterpret_cast<const unsigned long*>(us.data);
		printk("getpidbench: rounds=10000 syscall=%lu call=%lu\n", out[0], out[1]);
	}
	user_space_free(&us);
}

} // namespace tarvo
