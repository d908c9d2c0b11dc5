// Signals, fork and wait seen from ring 3, with hand-mapped programs (no
// program loader yet): handlers with SA_RESETHAND, SA_NODEFER and
// SA_RESTART, the alternate stack's limits, timed signal waits and queued
// information, faults reaching a handler, a bad frame at signal return,
// FPU registers across a handler, clone3's size rules, wait statuses and
// reparenting to a subreaper.
//
// Each program gets 16 pages: code in pages 0-1, results in pages 2-3
// (slot n at byte 0x2000 + 8n), its stack below 0x8000, child stacks
// below 0xa000 and 0xc000, an alternate stack at 0xc000-0xe000. Without
// an address space of their own, a program and its children share these
// pages (a child's writes are seen by the parent).
#include <asm/pgtable.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/syscall.h>
#include <asm/thread_state.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/freezer.h>
#include <tarvo/gfp.h>
#include <tarvo/kthread.h>
#include <tarvo/page.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>

#include "../../../kernel/task_tree.h"
#include "ktest.h"
#include "user_space.h"

// Assembly helpers: a data slot, a system call, an action record in slots
// 100-103 installed for a signal.
#define SLOT(p, n) #p "_start + 0x2000 + (" #n ") * 8(%rip)"
#define SYS(nr) "	movl $" #nr ", %eax\n	syscall\n"
#define SAVE(p, n) "	movq %rax, " SLOT(p, n) "\n"
#define ACTION(p, sig, handler, flags)                                               \
	"	leaq " #handler "(%rip), %rax\n	movq %rax, " SLOT(p, 100) "\n"        \
	"	movabsq $" #flags ", %rax\n	movq %rax, " SLOT(p, 101) "\n"        \
	"	leaq " #p "_restorer(%rip), %rax\n	movq %rax, " SLOT(p, 102) "\n" \
	"	movq $0, " SLOT(p, 103) "\n"                                          \
	"	movl $" #sig ", %edi\n	leaq " SLOT(p, 100) ", %rsi\n	xorl %edx, %edx\n" \
	"	movl $8, %r10d\n" SYS(13)
#define KILL_SELF(p, sig) "	movq " SLOT(p, 40) ", %rdi\n	movl $" #sig ", %esi\n" SYS(62)
#define GETPID(p) SYS(39) SAVE(p, 40)
#define RESTORER(p) #p "_restorer:\n" SYS(15) "	ud2\n"
// SA_RESTORER with SA_SIGINFO, SA_RESETHAND, SA_NODEFER, SA_RESTART, SA_ONSTACK.
#define F_R "0x04000000"
#define F_RI "0x04000004"
#define F_RIRH "0x84000004"
#define F_RND "0x44000000"
#define F_RRS "0x14000000"
#define F_ROS "0x0c000000"

// Handlers: SA_RESETHAND and information, the mask inside a handler with
// and without SA_NODEFER, and a wait restarted or interrupted.
asm(".pushsection .rodata\n.balign 16\n"
    "sa_start:\n" GETPID(sa)
    // 1: a one-shot handler with information.
    ACTION(sa, 10, sa_count, 0x84000004) SAVE(sa, 10)
    KILL_SELF(sa, 10) SAVE(sa, 11)
    "	movl $10, %edi\n	xorl %esi, %esi\n	leaq " SLOT(sa, 120) ", %rdx\n	movl $8, %r10d\n" SYS(13) SAVE(sa, 12)
    // 2: the handler's own signal blocked inside it, unless SA_NODEFER.
    ACTION(sa, 12, sa_mask, 0x04000000) KILL_SELF(sa, 12)
    ACTION(sa, 12, sa_mask, 0x44000000) KILL_SELF(sa, 12)
    // 3: a child signals its parent sleeping in wait4: restarted with
    // SA_RESTART, -EINTR without.
    ACTION(sa, 10, sa_plain, 0x14000000)
    "	call sa_fork_child\n" SAVE(sa, 25)
    "	movq $-1, %rdi\n	leaq " SLOT(sa, 20) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sa, 21)
    ACTION(sa, 10, sa_plain, 0x04000000)
    "	call sa_fork_child\n" SAVE(sa, 26)
    "	movq $-1, %rdi\n	leaq " SLOT(sa, 24) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sa, 22)
    "	movq $-1, %rdi\n	leaq " SLOT(sa, 24) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sa, 23)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    // A child (clone with SIGCHLD on its own stack): yields, signals the
    // parent, yields, exits with 5. The parent returns its pid.
    "sa_fork_child:\n"
    "	movl $17, %edi\n	leaq sa_start + 0xa000(%rip), %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n	xorl %r8d, %r8d\n" SYS(56)
    "	testq %rax, %rax\n	jz 1f\n	ret\n"
    "1:	movl $20, %r12d\n2:" SYS(24) "	decl %r12d\n	jnz 2b\n"
    KILL_SELF(sa, 10)
    "	movl $20, %r12d\n3:" SYS(24) "	decl %r12d\n	jnz 3b\n"
    "	movl $5, %edi\n" SYS(60) "	ud2\n"
    "sa_count:\n	incq " SLOT(sa, 0) "\n	movq %rdi, " SLOT(sa, 1) "\n"
    "	movslq 8(%rsi), %rax\n	movq %rax, " SLOT(sa, 2) "\n	movslq 16(%rsi), %rax\n	movq %rax, " SLOT(sa, 3) "\n	ret\n"
    "sa_mask:\n	xorl %edi, %edi\n	xorl %esi, %esi\n	leaq " SLOT(sa, 110) ", %rdx\n	movl $8, %r10d\n" SYS(14)
    "	movq " SLOT(sa, 109) ", %rcx\n	movq " SLOT(sa, 110) ", %rax\n	leaq " SLOT(sa, 111) ", %rdx\n"
    "	movq %rax, (%rdx,%rcx,8)\n	incq " SLOT(sa, 109) "\n	ret\n"
    "sa_plain:\n	incq " SLOT(sa, 7) "\n	ret\n"
    RESTORER(sa)
    "sa_end:\n.popsection\n");

// The alternate stack's limits, timed waits and queued information.
#define ALT_RECORD(p, slot, size, flags)                                                          \
	"	leaq " #p "_start + 0xc000(%rip), %rax\n	movq %rax, " SLOT(p, slot) "\n"             \
	"	movq $" #flags ", " SLOT(p, slot + 1) "\n	movq $" #size ", " SLOT(p, slot + 2) "\n"
#define ALTSTACK(p, in, out) "	leaq " SLOT(p, in) ", %rdi\n	leaq " SLOT(p, out) ", %rsi\n" SYS(131)
#define TIMEDWAIT(p, ts)                                                                             \
	"	leaq " SLOT(p, 80) ", %rdi\n	leaq " SLOT(p, 84) ", %rsi\n	" ts "\n	movl $8, %r10d\n" SYS(128)
asm(".pushsection .rodata\n.balign 16\n"
    "sb_start:\n" GETPID(sb)
    ALT_RECORD(sb, 50, 2047, 0) ALTSTACK(sb, 50, 60) SAVE(sb, 0)
    ALT_RECORD(sb, 50, 8192, 3) ALTSTACK(sb, 50, 60) SAVE(sb, 1)
    ALT_RECORD(sb, 50, 8192, 0) ALTSTACK(sb, 50, 60) SAVE(sb, 2)
    ACTION(sb, 10, sb_alt, 0x0c000000) KILL_SELF(sb, 10)
    "	xorl %edi, %edi\n	leaq " SLOT(sb, 69) ", %rsi\n" SYS(131)
    // Timed waits for SIGUSR2: nothing pending, zero and 20 ms limits.
    "	movq $0x800, " SLOT(sb, 80) "\n	movq $0, " SLOT(sb, 81) "\n	movq $0, " SLOT(sb, 82) "\n"
    TIMEDWAIT(sb, "leaq " SLOT(sb, 81) ", %rdx") SAVE(sb, 6)
    "	movq $20000000, " SLOT(sb, 82) "\n"
    TIMEDWAIT(sb, "leaq " SLOT(sb, 81) ", %rdx") SAVE(sb, 7)
    // Blocked and pending, then taken by the wait without a limit.
    "	xorl %edi, %edi\n	leaq " SLOT(sb, 80) ", %rsi\n	xorl %edx, %edx\n	movl $8, %r10d\n" SYS(14)
    KILL_SELF(sb, 12)
    "	leaq " SLOT(sb, 83) ", %rdi\n	movl $8, %esi\n" SYS(127) SAVE(sb, 8)
    TIMEDWAIT(sb, "xorl %edx, %edx") SAVE(sb, 9)
    "	movslq " SLOT(sb, 85) ", %rax\n" SAVE(sb, 10)
    "	movslq " SLOT(sb, 86) ", %rax\n" SAVE(sb, 11)
    // Queued information: SI_QUEUE with a value to itself.
    "	movq $-1, " SLOT(sb, 91) "\n	movq $0x1234, " SLOT(sb, 93) "\n"
    "	movq " SLOT(sb, 40) ", %rdi\n	movl $12, %esi\n	leaq " SLOT(sb, 90) ", %rdx\n" SYS(129) SAVE(sb, 12)
    TIMEDWAIT(sb, "xorl %edx, %edx") SAVE(sb, 13)
    "	movslq " SLOT(sb, 85) ", %rax\n" SAVE(sb, 14)
    "	movq " SLOT(sb, 87) ", %rax\n" SAVE(sb, 15)
    // A forged kernel code towards another process; probes and refusals.
    "	movq $0, " SLOT(sb, 91) "\n"
    "	movl $1, %edi\n	movl $12, %esi\n	leaq " SLOT(sb, 90) ", %rdx\n" SYS(129) SAVE(sb, 16)
    KILL_SELF(sb, 0) SAVE(sb, 17)
    "	movl $99999, %edi\n	movl $12, %esi\n" SYS(62) SAVE(sb, 18)
    "	movl $9, %edi\n	leaq " SLOT(sb, 100) ", %rsi\n	xorl %edx, %edx\n	movl $8, %r10d\n" SYS(13) SAVE(sb, 19)
    "	xorl %edi, %edi\n	xorl %esi, %esi\n	leaq " SLOT(sb, 83) ", %rdx\n	movl $7, %r10d\n" SYS(14) SAVE(sb, 20)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    // On the alternate stack: its flags say so, and it cannot change.
    "sb_alt:\n	movq %rsp, " SLOT(sb, 3) "\n"
    "	xorl %edi, %edi\n	leaq " SLOT(sb, 63) ", %rsi\n" SYS(131) SAVE(sb, 4)
    ALT_RECORD(sb, 66, 8192, 0) "	leaq " SLOT(sb, 66) ", %rdi\n	xorl %esi, %esi\n" SYS(131) SAVE(sb, 5)
    "	ret\n"
    RESTORER(sb)
    "sb_end:\n.popsection\n");

// A write to the code page reaches a SIGSEGV handler, which moves the
// program on; then a signal return with an unusable frame kills it.
asm(".pushsection .rodata\n.balign 16\n"
    "sc_start:\n"
    ACTION(sc, 11, sc_segv, 0x04000004)
    "	movq $1, sc_start(%rip)\n"
    "sc_resume:\n	movq $1, " SLOT(sc, 5) "\n"
    "	movq $16, %rsp\n" SYS(15)
    "	movq $2, " SLOT(sc, 6) "\n"
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "sc_segv:\n	movq %rdi, " SLOT(sc, 0) "\n	movq 16(%rsi), %rax\n	movq %rax, " SLOT(sc, 1) "\n"
    "	movslq 8(%rsi), %rax\n	movq %rax, " SLOT(sc, 2) "\n"
    // The saved rip (ucontext + 0xa8) moves past the faulting store.
    "	leaq sc_resume(%rip), %rax\n	movq %rax, 0xa8(%rdx)\n	ret\n"
    RESTORER(sc)
    "sc_end:\n.popsection\n");

// FPU registers across a handler that clobbers them; the FPU image's
// descriptor as the handler sees it; ymm0's upper half when AVX is on.
asm(".pushsection .rodata\n.balign 16\n"
    "sd_start:\n" GETPID(sd)
    "	movq " SLOT(sd, 60) ", %rbx\n"
    "	movl %ebx, " SLOT(sd, 62) "\n	fildq " SLOT(sd, 62) "\n"
    ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n"
    "	leaq \\r(%rbx), %rax\n	movq %rax, " SLOT(sd, 64) "\n	notq %rax\n	movq %rax, " SLOT(sd, 65) "\n"
    "	movdqu " SLOT(sd, 64) ", %xmm\\r\n"
    ".endr\n"
    // AVX present and enabled by the kernel (CPUID.1:ECX bits 27 and 28).
    "	movl $1, %eax\n	cpuid\n	andl $0x18000000, %ecx\n	cmpl $0x18000000, %ecx\n	jne 1f\n"
    "	movq $1, " SLOT(sd, 42) "\n	vinsertf128 $1, %xmm1, %ymm0, %ymm0\n"
    "1:\n"
    ACTION(sd, 10, sd_clobber, 0x04000004) KILL_SELF(sd, 10)
    "	cmpq $1, " SLOT(sd, 42) "\n	jne 2f\n	vextractf128 $1, %ymm0, " SLOT(sd, 40) "\n2:\n"
    ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n"
    "	movdqu %xmm\\r, sd_start + 0x2000 + 8 * 70 + \\r * 16(%rip)\n"
    ".endr\n"
    "	fistpq " SLOT(sd, 1) "\n"
    "	movl $7, %edi\n" SYS(60) "	ud2\n"
    "sd_clobber:\n	movq 0xe0(%rdx), %rcx\n	movl 464(%rcx), %eax\n	movq %rax, " SLOT(sd, 2) "\n"
    "	movl 480(%rcx), %eax\n	movq %rax, " SLOT(sd, 3) "\n	movl (%rcx,%rax), %eax\n	movq %rax, " SLOT(sd, 4) "\n"
    ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n	pxor %xmm\\r, %xmm\\r\n.endr\n"
    "	cmpq $1, " SLOT(sd, 42) "\n	jne 3f\n	vzeroall\n3:\n"
    "	fninit\n	fldz\n	incq " SLOT(sd, 0) "\n	ret\n"
    RESTORER(sd)
    "sd_end:\n.popsection\n");

// clone3's size rules, wait statuses through waitid, and a grandchild
// adopted by the subreaper this program is marked as.
#define CLONE3(p, size) "	leaq " SLOT(p, 256) ", %rdi\n	movl $" #size ", %esi\n" SYS(435)
#define CHILD_EXIT(code) "	testq %rax, %rax\n	jnz 1f\n	movl $" #code ", %edi\n" SYS(60) "1:\n"
#define WAIT4(p, pidslot, statusslot) \
	"	movq " SLOT(p, pidslot) ", %rdi\n	leaq " SLOT(p, statusslot) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61)
#define WAITID(p, pidslot, options)                                                          \
	"	movl $1, %edi\n	movq " SLOT(p, pidslot) ", %rsi\n	leaq " SLOT(p, 300) ", %rdx\n" \
	"	movl $" #options ", %r10d\n	xorl %r8d, %r8d\n" SYS(247)
#define CLONE_CHILD(p, stack) \
	"	movl $17, %edi\n	leaq " #p "_start + " #stack "(%rip), %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n	xorl %r8d, %r8d\n" SYS(56)
asm(".pushsection .rodata\n.balign 16\n"
    "se_start:\n" GETPID(se)
    // The record at slot 256 (byte 0x2800): zero but for what each case sets.
    CLONE3(se, 63) SAVE(se, 0)
    CLONE3(se, 4097) SAVE(se, 1)
    "	movb $1, " SLOT(se, 267) "\n" CLONE3(se, 96) SAVE(se, 2) "	movb $0, " SLOT(se, 267) "\n"
    "	movq $65, " SLOT(se, 260) "\n" CLONE3(se, 64) SAVE(se, 3)
    "	movq $17, " SLOT(se, 260) "\n	movq $1, " SLOT(se, 256) "\n" CLONE3(se, 64) SAVE(se, 4)
    "	movq $0, " SLOT(se, 256) "\n"
    "	leaq se_start + 0x8000(%rip), %rax\n	movq %rax, " SLOT(se, 261) "\n	movq $0x2000, " SLOT(se, 262) "\n"
    CLONE3(se, 64) CHILD_EXIT(7) SAVE(se, 5) WAIT4(se, 5, 8)
    CLONE3(se, 80) CHILD_EXIT(7) SAVE(se, 6) WAIT4(se, 6, 9)
    CLONE3(se, 88) CHILD_EXIT(7) SAVE(se, 7) WAIT4(se, 7, 10)
    // waitid: nothing yet with WNOHANG, the zombie twice with WNOWAIT. The
    // child runs on until the parent has looked with WNOHANG (slot 34): a
    // child already gone would rightly be reaped by that look, and on
    // several CPUs no count of yields keeps it alive long enough. Its yields
    // after that usually find the parent asleep in the next wait.
    CLONE_CHILD(se, 0xa000) "	testq %rax, %rax\n	jnz 1f\n"
    "4:" SYS(24) "	cmpq $0, " SLOT(se, 34) "\n	je 4b\n"
    "	movl $30, %r12d\n2:" SYS(24) "	decl %r12d\n	jnz 2b\n"
    "	movl $3, %edi\n" SYS(60) "1:\n" SAVE(se, 11)
    "	movq $-1, " SLOT(se, 300) "\n	movq $-1, " SLOT(se, 301) "\n	movq $-1, " SLOT(se, 302) "\n	movl $-1, " SLOT(se, 303) "\n"
    WAITID(se, 11, 0x5) SAVE(se, 12) "	movq $1, " SLOT(se, 34) "\n"
    "	movq " SLOT(se, 300) ", %rax\n" SAVE(se, 13) "	movq " SLOT(se, 302) ", %rax\n" SAVE(se, 14)
    "	movslq " SLOT(se, 303) ", %rax\n" SAVE(se, 15)
    WAITID(se, 11, 0x1000004) SAVE(se, 16) "	movslq " SLOT(se, 303) ", %rax\n" SAVE(se, 17)
    WAITID(se, 11, 0x1000004) SAVE(se, 18) "	movslq " SLOT(se, 301) ", %rax\n" SAVE(se, 19)
    WAITID(se, 11, 0x4) SAVE(se, 20)
    WAIT4(se, 11, 21) SAVE(se, 22)
    // Killed by a signal: CLD_KILLED with the signal as status.
    CLONE_CHILD(se, 0xa000) "	testq %rax, %rax\n	jnz 1f\n" SYS(39) "	movq %rax, %rdi\n	movl $15, %esi\n" SYS(62) "	ud2\n1:\n" SAVE(se, 23)
    WAITID(se, 23, 0x4) SAVE(se, 24) "	movslq " SLOT(se, 301) ", %rax\n" SAVE(se, 25) "	movslq " SLOT(se, 303) ", %rax\n" SAVE(se, 26)
    // A child that forks a grandchild and exits: the grandchild comes to us.
    CLONE_CHILD(se, 0xa000) "	testq %rax, %rax\n	jnz 1f\n"
    CLONE_CHILD(se, 0xc000) "	testq %rax, %rax\n	jnz 3f\n	movl $40, %r12d\n2:" SYS(24) "	decl %r12d\n	jnz 2b\n"
    "	movl $9, %edi\n" SYS(60)
    "3:\n" SAVE(se, 29) "	movl $4, %edi\n" SYS(60)
    "1:\n" SAVE(se, 27) WAIT4(se, 27, 28) SAVE(se, 30)
    "	movq $-1, " SLOT(se, 31) "\n" WAIT4(se, 31, 32) SAVE(se, 33)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "se_end:\n.popsection\n");

// Job control: a child stops itself, its parent sees the stop and the
// continue through wait4; an unhandled fault kills with SIGSEGV.
asm(".pushsection .rodata\n.balign 16\n"
    "sf_start:\n"
    CLONE_CHILD(sf, 0xa000) "	testq %rax, %rax\n	jnz 1f\n"
    SYS(39) "	movq %rax, %rdi\n	movl $19, %esi\n" SYS(62)
    // Continued, the child waits for the parent to have seen that before it
    // exits (an exit would otherwise be the report the parent gets).
    "5:" SYS(24) "	cmpq $0, " SLOT(sf, 10) "\n	je 5b\n"
    "	movq $1, " SLOT(sf, 9) "\n	movl $2, %edi\n" SYS(60)
    "1:\n" SAVE(sf, 0)
    "	movq " SLOT(sf, 0) ", %rdi\n	leaq " SLOT(sf, 1) ", %rsi\n	movl $2, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sf, 2)
    "	movq " SLOT(sf, 0) ", %rdi\n	movl $18, %esi\n" SYS(62) SAVE(sf, 3)
    "	movq " SLOT(sf, 0) ", %rdi\n	leaq " SLOT(sf, 4) ", %rsi\n	movl $8, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sf, 5)
    "	movq $1, " SLOT(sf, 10) "\n"
    "	movq " SLOT(sf, 0) ", %rdi\n	leaq " SLOT(sf, 6) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(sf, 7)
    // Now a store to the code page with no handler.
    "	movq $1, sf_start(%rip)\n"
    "	movq $1, " SLOT(sf, 8) "\n	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "sf_end:\n.popsection\n");

// Threads: a second thread of the group takes a thread-directed signal,
// then exit_group from the first ends both with one status.
asm(".pushsection .rodata\n.balign 16\n"
    "sg_start:\n" GETPID(sg)
    ACTION(sg, 10, sg_mark, 0x04000000)
    // A thread (CL_THREAD | CL_SHARE_SIGHAND | CL_SHARE_VM) that stores its
    // id in slot 20 and has it cleared when it exits.
    "	movl $0x1310900, %edi\n	leaq sg_start + 0xa000(%rip), %rsi\n	xorl %edx, %edx\n	leaq " SLOT(sg, 20) ", %r10\n	xorl %r8d, %r8d\n" SYS(56)
    "	testq %rax, %rax\n	jnz 1f\n"
    "2:" SYS(24) "	jmp 2b\n"
    "1:\n" SAVE(sg, 0)
    "	movq " SLOT(sg, 40) ", %rdi\n	movq " SLOT(sg, 0) ", %rsi\n	movl $10, %edx\n" SYS(234) SAVE(sg, 2)
    "3:" SYS(24) "	cmpq $0, " SLOT(sg, 1) "\n	je 3b\n"
    "	movq " SLOT(sg, 20) ", %rax\n" SAVE(sg, 23)
    "	leaq " SLOT(sg, 21) ", %rdi\n" SYS(218) SAVE(sg, 22)
    // unshare: nothing of a two-thread group's own; a user namespace, an
    // unknown bit; the descriptor table (already private to the group).
    "	movl $0x100, %edi\n" SYS(272) SAVE(sg, 4) "	movl $0x10000000, %edi\n" SYS(272) SAVE(sg, 5)
    "	movl $1, %edi\n" SYS(272) SAVE(sg, 6) "	movl $0x400, %edi\n" SYS(272) SAVE(sg, 7)
    "	movl $6, %edi\n" SYS(231) "	ud2\n"
    "sg_mark:\n" SYS(186) SAVE(sg, 1) SYS(39) SAVE(sg, 3) "	ret\n"
    RESTORER(sg)
    "sg_end:\n.popsection\n");

extern "C" const char sf_start[], sf_end[], sg_start[], sg_end[];

// Traps in user mode are signals: an invalid opcode, a divide error and a
// privileged instruction, each taken by a handler that resumes further on.
#define RESUME_AT(p, label) "	leaq " #label "(%rip), %rax\n	movq %rax, " SLOT(p, 50) "\n"
asm(".pushsection .rodata\n.balign 16\n"
    "sh_start:\n"
    ACTION(sh, 4, sh_trap, 0x04000004) ACTION(sh, 8, sh_trap, 0x04000004) ACTION(sh, 11, sh_trap, 0x04000004)
    RESUME_AT(sh, sh_after_ud) "sh_ud:\n	ud2\n" "sh_after_ud:\n"
    RESUME_AT(sh, sh_after_div) "	xorl %ecx, %ecx\n	movl $1, %eax\n	cltd\n" "sh_div:\n	idivl %ecx\n" "sh_after_div:\n"
    RESUME_AT(sh, sh_after_hlt) "	hlt\n" "sh_after_hlt:\n"
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    // Slots 3i, 3i+1, 3i+2: signal, code and address of the i-th trap.
    "sh_trap:\n	movq " SLOT(sh, 49) ", %rcx\n	leaq (%rcx,%rcx,2), %rcx\n	leaq " SLOT(sh, 0) ", %r8\n"
    "	movq %rdi, (%r8,%rcx,8)\n	movslq 8(%rsi), %rax\n	movq %rax, 8(%r8,%rcx,8)\n"
    "	movq 16(%rsi), %rax\n	movq %rax, 16(%r8,%rcx,8)\n	incq " SLOT(sh, 49) "\n"
    "	movq " SLOT(sh, 50) ", %rax\n	movq %rax, 0xa8(%rdx)\n	ret\n"
    RESTORER(sh)
    "sh_end:\n.popsection\n");

extern "C" const char sh_start[], sh_end[], sh_ud[], sh_div[];

// Queues: ten real-time signals queue in order with their values, ten of
// a standard signal leave one; sigsuspend; a timed wait interrupted by a
// caught signal; vfork's parent resumes after its child exited.
#define SIGQUEUE_VALUE(p, sig) \
	"	movq " SLOT(p, 40) ", %rdi\n	movl $" #sig ", %esi\n	leaq " SLOT(p, 90) ", %rdx\n" SYS(129)
#define SET_MASK(p, how, slot) \
	"	movl $" #how ", %edi\n	leaq " SLOT(p, slot) ", %rsi\n	xorl %edx, %edx\n	movl $8, %r10d\n" SYS(14)
asm(".pushsection .rodata\n.balign 16\n"
    "si_start:\n" GETPID(si)
    "	movabsq $0x180000200, %rax\n	movq %rax, " SLOT(si, 80) "\n" SET_MASK(si, 0, 80)
    "	movq $-1, " SLOT(si, 91) "\n	xorl %r12d, %r12d\n"
    "1:	movq %r12, " SLOT(si, 93) "\n" SIGQUEUE_VALUE(si, 32) KILL_SELF(si, 10)
    "	incl %r12d\n	cmpl $10, %r12d\n	jne 1b\n"
    "	leaq " SLOT(si, 0) ", %rdi\n	movl $8, %esi\n" SYS(127)
    // Taken back in order: slots 10..19 the values, 20 the eleventh try.
    "	movabsq $0x80000000, %rax\n	movq %rax, " SLOT(si, 81) "\n	xorl %r12d, %r12d\n"
    "2:	leaq " SLOT(si, 81) ", %rdi\n	leaq " SLOT(si, 84) ", %rsi\n	leaq " SLOT(si, 82) ", %rdx\n	movl $8, %r10d\n" SYS(128)
    "	movq " SLOT(si, 87) ", %rax\n	leaq " SLOT(si, 10) ", %rcx\n	movq %rax, (%rcx,%r12,8)\n"
    "	incl %r12d\n	cmpl $10, %r12d\n	jne 2b\n"
    "	leaq " SLOT(si, 81) ", %rdi\n	leaq " SLOT(si, 84) ", %rsi\n	leaq " SLOT(si, 82) ", %rdx\n	movl $8, %r10d\n" SYS(128)
    SAVE(si, 20)
    "	movq $0x200, " SLOT(si, 81) "\n"
    "	leaq " SLOT(si, 81) ", %rdi\n	xorl %esi, %esi\n	leaq " SLOT(si, 82) ", %rdx\n	movl $8, %r10d\n" SYS(128) SAVE(si, 21)
    "	leaq " SLOT(si, 81) ", %rdi\n	xorl %esi, %esi\n	leaq " SLOT(si, 82) ", %rdx\n	movl $8, %r10d\n" SYS(128) SAVE(si, 22)
    // sigsuspend with SIGUSR2 pending and blocked outside it.
    ACTION(si, 12, si_count, 0x04000000)
    "	movq $0x800, " SLOT(si, 83) "\n" SET_MASK(si, 0, 83) KILL_SELF(si, 12)
    "	movq $0, " SLOT(si, 85) "\n	leaq " SLOT(si, 85) ", %rdi\n	movl $8, %esi\n" SYS(130) SAVE(si, 23)
    "	xorl %edi, %edi\n	xorl %esi, %esi\n	leaq " SLOT(si, 86) ", %rdx\n	movl $8, %r10d\n" SYS(14)
    "	movq " SLOT(si, 86) ", %rax\n" SAVE(si, 25)
    // A timed wait for SIGRTMIN+1 ended by a caught SIGUSR2 from a child.
    SET_MASK(si, 1, 83)
    CLONE_CHILD(si, 0xa000) "	testq %rax, %rax\n	jnz 3f\n	movl $20, %r12d\n4:" SYS(24) "	decl %r12d\n	jnz 4b\n"
    KILL_SELF(si, 12) "	xorl %edi, %edi\n" SYS(60)
    "3:\n" SAVE(si, 27) "	movabsq $0x100000000, %rax\n	movq %rax, " SLOT(si, 81) "\n"
    "	leaq " SLOT(si, 81) ", %rdi\n	xorl %esi, %esi\n	xorl %edx, %edx\n	movl $8, %r10d\n" SYS(128) SAVE(si, 26)
    "	movq " SLOT(si, 27) ", %rdi\n	xorl %esi, %esi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61) SAVE(si, 28)
    // vfork: the child marks slot 30 and exits 3 before the parent goes on.
    SYS(58) "	testq %rax, %rax\n	jnz 5f\n	movq $1, " SLOT(si, 30) "\n	movl $3, %edi\n" SYS(60)
    "5:\n" SAVE(si, 32) "	movq " SLOT(si, 30) ", %rax\n" SAVE(si, 31)
    "	movq " SLOT(si, 32) ", %rdi\n	leaq " SLOT(si, 33) ", %rsi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "si_count:\n	incq " SLOT(si, 24) "\n	ret\n"
    RESTORER(si)
    "si_end:\n.popsection\n");

extern "C" const char si_start[], si_end[];

// The benchmark: the time-stamp counter (instructions under -icount) around
// 1000 self-directed signals with a handler, 1000 getpid calls, and 100
// creations of a child that exits at once, each reaped by wait4.
#define TSC_START "	rdtsc\n	shlq $32, %rdx\n	orq %rax, %rdx\n	movq %rdx, %r13\n"
#define TSC_STOP(p, slot) "	rdtsc\n	shlq $32, %rdx\n	orq %rax, %rdx\n	subq %r13, %rdx\n	movq %rdx, " SLOT(p, slot) "\n"
asm(".pushsection .rodata\n.balign 16\n"
    "sj_start:\n" GETPID(sj)
    ACTION(sj, 10, sj_handler, 0x04000000)
    TSC_START "	movl $1000, %r12d\n1:" KILL_SELF(sj, 10) "	decl %r12d\n	jnz 1b\n" TSC_STOP(sj, 0)
    TSC_START "	movl $1000, %r12d\n2:" SYS(39) "	decl %r12d\n	jnz 2b\n" TSC_STOP(sj, 1)
    TSC_START "	movl $100, %r12d\n3:" CLONE_CHILD(sj, 0xa000) "	testq %rax, %rax\n	jnz 4f\n	xorl %edi, %edi\n" SYS(60)
    "4:	movq %rax, %rdi\n	xorl %esi, %esi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n" SYS(61)
    "	decl %r12d\n	jnz 3b\n" TSC_STOP(sj, 2)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "sj_handler:\n	incq " SLOT(sj, 3) "\n	ret\n"
    RESTORER(sj)
    "sj_end:\n.popsection\n");

extern "C" const char sj_start[], sj_end[];

// Registers a handler edits in its frame: the direction flag comes back,
// the I/O privilege level and the interrupt flag do not, a null stack
// selector in a frame without the strict flag becomes the user data
// selector; a null code selector makes the return to user mode fault, and
// the program dies of SIGSEGV.
asm(".pushsection .rodata\n.balign 16\n"
    "sk_start:\n" GETPID(sk)
    ACTION(sk, 10, sk_edit, 0x04000004)
    "	movq $1, " SLOT(sk, 9) "\n" KILL_SELF(sk, 10)
    "	pushfq\n	popq %rax\n	cld\n" SAVE(sk, 1) "	xorl %eax, %eax\n	movw %ss, %ax\n" SAVE(sk, 2)
    "	movq $2, " SLOT(sk, 9) "\n" KILL_SELF(sk, 10)
    "	movq $1, " SLOT(sk, 3) "\n	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    // The ucontext (rdx): its flags at 0 (bit 2: strict SS), the saved
    // flags at 0xb0, cs at 0xb8, ss at 0xbe.
    "sk_edit:\n	cmpq $1, " SLOT(sk, 9) "\n	jne 1f\n"
    "	movq $0x3400, 0xb0(%rdx)\n	movw $0, 0xbe(%rdx)\n	andq $~4, (%rdx)\n	ret\n"
    "1:	movw $0, 0xb8(%rdx)\n	ret\n"
    RESTORER(sk)
    "sk_end:\n.popsection\n");

extern "C" const char sk_start[], sk_end[];

// An orphaned stopped group: the program (leading its own process group)
// forks a child that stops itself, sees the stop, and exits; the group
// then has no parent outside it in the session, so the child gets SIGHUP
// (and SIGCONT) and dies of the SIGHUP.
asm(".pushsection .rodata\n.balign 16\n"
    "sl_start:\n"
    CLONE_CHILD(sl, 0xa000) "	testq %rax, %rax\n	jnz 1f\n"
    SYS(39) "	movq %rax, %rdi\n	movl $19, %esi\n" SYS(62)
    "	movq $1, " SLOT(sl, 5) "\n	movl $7, %edi\n" SYS(60)
    "1:\n" SAVE(sl, 0)
    "	movq " SLOT(sl, 0) ", %rdi\n	leaq " SLOT(sl, 1) ", %rsi\n	movl $2, %edx\n	xorl %r10d, %r10d\n" SYS(61)
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "sl_end:\n.popsection\n");

extern "C" const char sl_start[], sl_end[];

// A program that counts in slot 0 between system calls until slot 1 says
// stop: the freezer stops it on its way back to user mode.
asm(".pushsection .rodata\n.balign 16\n"
    "sn_start:\n"
    "1:	incq " SLOT(sn, 0) "\n" SYS(24) "	cmpq $0, " SLOT(sn, 1) "\n	je 1b\n"
    "	xorl %edi, %edi\n" SYS(60) "	ud2\n"
    "sn_end:\n.popsection\n");

extern "C" const char sn_start[], sn_end[];

extern "C" const char sa_start[], sa_end[], sb_start[], sb_end[], sc_start[], sc_end[], sd_start[], sd_end[],
	se_start[], se_end[];

namespace tarvo {
namespace {

constexpr unsigned long X86_EFLAGS_DF = 0x400, X86_EFLAGS_IOPL = 0x3000;
constexpr unsigned long PROG_BASE = 0x0000300000000000UL;
constexpr unsigned int PROG_PAGES = 16;
constexpr unsigned int CODE_PAGES = 2;

struct user_program {
	u64* top_entry;
	unsigned long tables[3];
	unsigned long pages[PROG_PAGES];
	bool subreaper;
	bool own_group; // leads a process group of its own
	long* slots; // the result pages, as the kernel sees them
};

// Maps code and data for user mode in an unused slot of the top-level table.
bool program_build(user_program* up, const char* start, const char* end)
{
	*up = user_program{};
	u64* top = static_cast<u64*>(__va(__read_cr3() & PTE_PFN_MASK));
	up->top_entry = &top[pgd_index(PROG_BASE)];
	if (*up->top_entry || end - start > static_cast<long>(CODE_PAGES * PAGE_SIZE))
		return false;
	for (unsigned long& t : up->tables)
		if (!(t = get_zeroed_page(GFP_KERNEL)))
			return false;
	for (unsigned long& p : up->pages)
		if (!(p = get_zeroed_page(GFP_KERNEL)))
			return false;
	memcpy(reinterpret_cast<void*>(up->pages[0]), start, end - start);
	up->slots = reinterpret_cast<long*>(up->pages[CODE_PAGES]);
	u64* pud = reinterpret_cast<u64*>(up->tables[0]);
	u64* pmd = reinterpret_cast<u64*>(up->tables[1]);
	u64* pte = reinterpret_cast<u64*>(up->tables[2]);
	pmd[pmd_index(PROG_BASE)] = __pa(pte) | _PAGE_TABLE;
	pud[pud_index(PROG_BASE)] = __pa(pmd) | _PAGE_TABLE;
	for (unsigned int i = 0; i < PROG_PAGES; i++) {
		u64 e = __pa(up->pages[i]) | _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
		if (i >= CODE_PAGES)
			e |= _PAGE_RW | _PAGE_DIRTY | (__supported_pte_mask & _PAGE_NX);
		pte[pte_index(PROG_BASE) + i] = e;
	}
	toplevel_entry_set(up->top_entry, __pa(pud) | _PAGE_TABLE);
	return true;
}

void program_free(user_program* up)
{
	ktest_user::user_top_entry_clear(up->top_entry, up->tables[0]);
	for (unsigned long t : up->tables)
		if (t)
			free_page(t);
	for (unsigned long p : up->pages)
		if (p)
			free_page(p);
}

// The program's thread: no longer a kernel thread, its frame says ring 3.
int program_thread(void* arg)
{
	const user_program* up = static_cast<const user_program*>(arg);
	task_struct* self = cpu_current_task();
	kthread_free_control(self);
	self->flags &= ~TF_KTHREAD;
	self->sig.signal->is_child_subreaper = up->subreaper;
	if (up->own_group) {
		unsigned long flags;
		spin_lock_irqsave(&task_list_lock, flags);
		pid_change_task(self, PIDTYPE_PGID, self->task_pids[PIDTYPE_PID]);
		spin_unlock_irqrestore(&task_list_lock, flags);
	}
	pt_regs* regs = task_pt_regs(self);
	memset(regs, 0, sizeof(*regs));
	regs->ip = PROG_BASE;
	regs->cs = __USER_CS;
	regs->flags = X86_EFLAGS_IF;
	regs->sp = PROG_BASE + 0x8000;
	regs->ss = __USER_DS;
	regs->orig_ax = ~0UL;
	irqentry_exit_to_user(regs);
	user_mode_enter(regs);
}

// Runs a program to its end: its wait status, or -1.
int program_run(user_program* up, const char* name)
{
	int pid = kernel_thread_create(program_thread, up, name, SIGCHLD);
	int status = 0; // stored only when non-zero
	int ret = pid > 0 ? child_wait_by_number(pid, &status) : pid;
	if (ret != pid) {
		printk("%s: wait for %d gave %d\n", name, pid, ret);
		return -1;
	}
	return status;
}

struct slot_expect {
	unsigned int slot;
	long value;
};

// Compares slots with a table, naming the ones that differ.
void slots_check(const char* what, const long* slots, const slot_expect* table, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		KEXPECT(slots[table[i].slot] == table[i].value);
		if (slots[table[i].slot] != table[i].value)
			printk("%s: slot %u is %ld, expected %ld\n", what, table[i].slot, slots[table[i].slot],
			       table[i].value);
	}
}

// Builds a program, runs it to its end expecting a wait status, and frees
// its pages when the test is done with the results.
struct program_session {
	user_program up;
	bool ran = false;
	program_session(const char* start, const char* end, const char* name, int status, bool subreaper = false,
			long seed = 0, bool own_group = false)
	{
		bool built = program_build(&up, start, end);
		KEXPECT(built);
		if (!built)
			return;
		up.subreaper = subreaper;
		up.own_group = own_group;
		up.slots[60] = seed;
		KEXPECT(program_run(&up, name) == status);
		ran = true;
	}
	~program_session() { program_free(&up); }
	program_session(const program_session&) = delete;
	program_session& operator=(const program_session&) = delete;
};

#define SLOTS_CHECK(what, s, table) slots_check(what, s, table, sizeof(table) / sizeof(table[0]))

} // namespace

KTEST(user_signal_handlers)
{
	program_session run(sa_start, sa_end, "ktest-sa", 0);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	long pid = s[40];
	const slot_expect table[] = {
		{ 10, 0 }, { 11, 0 }, { 0, 1 }, { 1, SIGUSR1 }, { 2, SI_USER }, { 3, pid }, // one-shot, with information
		{ 12, 0 }, { 120, 0 },					       // reset to the default
		{ 109, 2 }, { 111, 0x800 }, { 112, 0 },		       // deferred unless SA_NODEFER
		{ 21, s[25] }, { 20, 0x500 }, { 7, 2 },		       // restarted wait
		{ 22, -EINTR }, { 23, s[26] }, { 24, 0x500 },	       // interrupted wait
	};
	SLOTS_CHECK("handlers", s, table);
	KEXPECT(s[25] > 0 && s[26] > 0 && s[25] != s[26]);
}

KTEST(user_signal_altstack_and_waits)
{
	program_session run(sb_start, sb_end, "ktest-sb", 0);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	unsigned long alt = PROG_BASE + 0xc000;
	KEXPECT(static_cast<unsigned long>(s[3]) > alt && static_cast<unsigned long>(s[3]) < alt + 8192);
	const slot_expect table[] = {
		{ 0, -ENOMEM }, { 1, -EINVAL }, { 2, 0 }, { 61, SS_DISABLE }, // limits; the old record
		{ 4, 0 }, { 64, SS_ONSTACK }, { 5, -EPERM }, { 70, 0 },	      // on it, and after
		{ 6, -EAGAIN }, { 7, -EAGAIN },				      // time-outs
		{ 8, 0 }, { 83, 0x800 }, { 9, SIGUSR2 }, { 10, SI_USER }, { 11, s[40] }, // taken by the wait
		{ 12, 0 }, { 13, SIGUSR2 }, { 14, SI_QUEUE }, { 15, 0x1234 },	      // queued information
		{ 16, -EPERM }, { 17, 0 }, { 18, -ESRCH }, { 19, -EINVAL }, { 20, -EINVAL },
	};
	SLOTS_CHECK("altstack and waits", s, table);
}

KTEST(user_signal_fault_and_bad_frame)
{
	program_session run(sc_start, sc_end, "ktest-sc", SIGSEGV);
	if (!run.ran)
		return;
	// Killed by SIGSEGV at the bad frame, which it never comes back from.
	// Without an address space no area holds the code page: a map error.
	const slot_expect table[] = {
		{ 0, SIGSEGV }, { 1, static_cast<long>(PROG_BASE) }, { 2, SEGV_MAPERR }, { 5, 1 }, { 6, 0 },
	};
	slots_check("fault and bad frame", run.up.slots, table, sizeof(table) / sizeof(table[0]));
}

KTEST(user_signal_fpu_survives_handler)
{
	u64 seed = 0x0102030405060708UL;
	program_session run(sd_start, sd_end, "ktest-sd", (7 << 8), false, static_cast<long>(seed));
	if (!run.ran)
		return;
	const u64* s = reinterpret_cast<const u64*>(run.up.slots);
	KEXPECT(s[0] == 1);
	KEXPECT(s[2] == 0x46505853);
	bool xsave = s[3] > 512;
	if (xsave)
		KEXPECT(s[4] == 0x46505845);
	for (int r = 0; r < 16; r++) {
		KEXPECT(s[70 + 2 * r] == seed + r);
		KEXPECT(s[71 + 2 * r] == ~(seed + r));
	}
	KEXPECT(s[1] == (seed & 0xffffffffUL));
	if (s[42]) {
		KEXPECT(s[40] == seed + 1 && s[41] == ~(seed + 1));
	}
	printk("signal fpu: xsave %d avx %d\n", xsave, static_cast<int>(s[42]));
}

KTEST(user_fork_clone3_wait)
{
	program_session run(se_start, se_end, "ktest-se", 0, true);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	const slot_expect table[] = {
		{ 0, -EINVAL }, { 1, -E2BIG }, { 2, -E2BIG }, { 3, -EINVAL }, { 4, -EINVAL }, // size and field rules
		{ 8, 0x700 }, { 9, 0x700 }, { 10, 0x700 },				      // 64, 80, 88 bytes
		{ 12, 0 }, { 13, 0 }, { 14, 0 }, { 15, 0 },				      // WNOHANG: zeros
		{ 16, 0 }, { 17, 3 }, { 18, 0 }, { 19, CLD_EXITED }, { 20, 0 }, { 22, -ECHILD }, // WNOWAIT twice
		{ 24, 0 }, { 25, CLD_KILLED }, { 26, SIGTERM },				      // killed
		{ 28, 0x400 }, { 30, s[27] }, { 33, s[29] }, { 32, 0x900 },		      // adopted grandchild
	};
	SLOTS_CHECK("fork, clone3 and wait", s, table);
	KEXPECT(s[5] > 0 && s[6] > 0 && s[7] > 0 && s[11] > 0 && s[23] > 0 && s[29] > 0);
}

KTEST(user_signal_job_control)
{
	program_session run(sf_start, sf_end, "ktest-sf", SIGSEGV);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	const slot_expect table[] = {
		{ 2, s[0] }, { 1, (SIGSTOP << 8) | 0x7f }, { 3, 0 },   // stopped
		{ 5, s[0] }, { 4, 0xffff },			       // continued
		{ 7, s[0] }, { 6, 0x200 }, { 9, 1 }, { 8, 0 },	       // exited; the fault killed
	};
	SLOTS_CHECK("job control", s, table);
}

KTEST(user_traps_are_signals)
{
	program_session run(sh_start, sh_end, "ktest-sh", 0);
	if (!run.ran)
		return;
	const long ud = static_cast<long>(PROG_BASE + (sh_ud - sh_start));
	const long div = static_cast<long>(PROG_BASE + (sh_div - sh_start));
	const slot_expect table[] = {
		{ 49, 3 },
		{ 0, SIGILL }, { 1, 2 }, { 2, ud },	// ILL_ILLOPN at the instruction
		{ 3, SIGFPE }, { 4, 1 }, { 5, div },	// FPE_INTDIV at the instruction
		{ 6, SIGSEGV }, { 7, SI_KERNEL }, { 8, 0 }, // a general protection fault
	};
	SLOTS_CHECK("traps", run.up.slots, table);
}

KTEST(user_signal_queues_and_vfork)
{
	program_session run(si_start, si_end, "ktest-si", 0);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	for (int i = 0; i < 10; i++)
		KEXPECT(s[10 + i] == i);
	const slot_expect table[] = {
		{ 0, 0x80000200 },				  // both pending
		{ 21, SIGUSR1 }, { 22, -EAGAIN },		  // one SIGUSR1 for ten sends
		{ 20, -EAGAIN }, { 23, -EINTR }, { 24, 2 }, { 25, 0x180000a00 }, // sigsuspend; the mask back
		{ 26, -EINTR }, { 28, s[27] },			  // the wait interrupted
		{ 31, 1 }, { 32, s[32] }, { 33, 0x300 },	  // vfork
	};
	SLOTS_CHECK("queues and vfork", s, table);
	KEXPECT(s[27] > 0 && s[32] > 0);
}

KTEST(user_sigreturn_edited_registers)
{
	program_session run(sk_start, sk_end, "ktest-sk", SIGSEGV);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	KEXPECT(s[1] & X86_EFLAGS_DF);
	KEXPECT(s[1] & X86_EFLAGS_IF);
	KEXPECT(!(s[1] & X86_EFLAGS_IOPL));
	KEXPECT(s[2] == __USER_DS);
	KEXPECT(s[3] == 0);
}

KTEST(user_orphaned_stopped_group)
{
	program_session run(sl_start, sl_end, "ktest-sl", 0, false, 0, true);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	KEXPECT(s[0] > 0 && s[1] == ((SIGSTOP << 8) | 0x7f));
	// The child came to this task, the reaper, and died of the SIGHUP.
	int status = 0;
	KEXPECT(child_wait_by_number(static_cast<int>(s[0]), &status) == s[0]);
	KEXPECT(status == SIGHUP);
	KEXPECT(s[5] == 0);
}

KTEST(user_task_freezes_on_return)
{
	user_program up;
	bool built = program_build(&up, sn_start, sn_end);
	KEXPECT(built);
	int pid = built ? kernel_thread_create(program_thread, &up, "ktest-sn", SIGCHLD) : -1;
	KEXPECT(pid > 0);
	if (pid > 0) {
		schedule_timeout_uninterruptible(3);
		WRITE_ONCE(user_freeze_on, true);
		WRITE_ONCE(freezer_active, true);
		KEXPECT(freeze_tasks_loop(true) == 0);
		task_struct* t = find_task_by_pid_in_ns(pid, &init_pid_ns);
		KEXPECT(t && task_is_frozen(t));
		long count = READ_ONCE(up.slots[0]);
		schedule_timeout_uninterruptible(3);
		KEXPECT(READ_ONCE(up.slots[0]) == count);
		WRITE_ONCE(freezer_active, false);
		WRITE_ONCE(user_freeze_on, false);
		if (t)
			thaw_request(t);
		schedule_timeout_uninterruptible(3);
		KEXPECT(READ_ONCE(up.slots[0]) > count);
		WRITE_ONCE(up.slots[1], 1);
		int status = -1;
		KEXPECT(child_wait_by_number(pid, &status) == pid);
	}
	program_free(&up);
}

// Not a test of behaviour: prints the costs for bench/signal_delivery.py.
KTEST(user_signal_bench)
{
	program_session run(sj_start, sj_end, "ktest-bench", 0);
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	KEXPECT(s[3] == 1000);
	printk("signalbench: rounds=1000 kill=%ld getpid=%ld forks=100 fork=%ld\n", s[0], s[1], s[2]);
}

KTEST(user_thread_group_exit)
{
	program_session run(sg_start, sg_end, "ktest-sg", (6 << 8));
	if (!run.ran)
		return;
	const long* s = run.up.slots;
	const slot_expect table[] = {
		{ 2, 0 }, { 1, s[0] }, { 3, s[40] }, { 4, -EINVAL }, { 5, -EINVAL }, { 6, -EINVAL }, { 7, 0 },
		{ 23, s[0] }, { 20, 0 }, { 22, s[40] }, // the thread's id word, set and cleared; set_tid_address
	};
	SLOTS_CHECK("thread group", s, table);
	KEXPECT(s[0] > 0 && s[0] != s[40]);
}

} // namespace tarvo
