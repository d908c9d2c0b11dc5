// The descriptor calls from ring 3: a hand-mapped program (no program
// loader yet) makes pipe2, write, poll, ioctl, read, lseek, pread64, dup2,
// fcntl, close, writev, readv, select, getdents64 and dup system calls on
// its own user memory and stores each result in its data page, which the
// test reads back. The program's descriptor table is a copy of the test
// thread's, made when the program's thread is created.
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "user_space.h"

// Data page layout: results at slot * 8; the pipe's two descriptors at
// 512; a text at 1024; a read buffer at 1100; the readv buffer at 1200;
// the poll record at 1600; FIONREAD's count at 1700; the writev vector at
// 1800 and the readv vector at 1840 (set by the test, absolute addresses);
// select's read set at 1900 and its zero time-out at 1950; a directory
// buffer at 2000.
#define FSU(off) "fsu_prog_start + 0x1000 + " #off "(%rip)"
#define FSU_SLOT(n) "fsu_prog_start + 0x1000 + " #n " * 8(%rip)"
#define FSU_RESULT(n) "	movq %rax, " FSU_SLOT(n) "\n"
#define FSU_RFD "	movl " FSU(512) ", %edi\n"
#define FSU_WFD "	movl " FSU(516) ", %edi\n"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fsu_prog_start:\n"
    // 0: pipe2(fds, O_CLOEXEC)
    "	leaq " FSU(512) ", %rdi\n	movl $0x80000, %esi\n	movl $293, %eax\n	syscall\n" FSU_RESULT(0)
    // 1: write(w, "hello", 5)
    FSU_WFD "	leaq " FSU(1024) ", %rsi\n	movl $5, %edx\n	movl $1, %eax\n	syscall\n" FSU_RESULT(1)
    // 2: poll({r, POLLIN}, 1, 0)
    "	movl " FSU(512) ", %eax\n	movl %eax, " FSU(1600) "\n	movw $1, " FSU(1604) "\n"
    "	movw $0, " FSU(1606) "\n	leaq " FSU(1600) ", %rdi\n	movl $1, %esi\n	xorl %edx, %edx\n"
    "	movl $7, %eax\n	syscall\n" FSU_RESULT(2)
    // 3: ioctl(r, FIONREAD, &count)
    FSU_RFD "	movl $0x541b, %esi\n	leaq " FSU(1700) ", %rdx\n	movl $16, %eax\n	syscall\n" FSU_RESULT(3)
    // 4: read(r, buf, 16)
    FSU_RFD "	leaq " FSU(1100) ", %rsi\n	movl $16, %edx\n	xorl %eax, %eax\n	syscall\n" FSU_RESULT(4)
    // 5: lseek(r, 0, SEEK_CUR)
    FSU_RFD "	xorl %esi, %esi\n	movl $1, %edx\n	movl $8, %eax\n	syscall\n" FSU_RESULT(5)
    // 6: pread64(r, buf, 1, 0)
    FSU_RFD "	leaq " FSU(1100) ", %rsi\n	movl $1, %edx\n	xorl %r10d, %r10d\n	movl $17, %eax\n"
    "	syscall\n" FSU_RESULT(6)
    // 7: dup2(r, 10)
    FSU_RFD "	movl $10, %esi\n	movl $33, %eax\n	syscall\n" FSU_RESULT(7)
    // 8: fcntl(10, F_GETFD); 9: fcntl(r, F_GETFD)
    "	movl $10, %edi\n	movl $1, %esi\n	movl $72, %eax\n	syscall\n" FSU_RESULT(8)
    FSU_RFD "	movl $1, %esi\n	movl $72, %eax\n	syscall\n" FSU_RESULT(9)
    // 10: fcntl(w, F_SETFL, O_NONBLOCK); 11: fcntl(w, F_GETPIPE_SZ)
    FSU_WFD "	movl $4, %esi\n	movl $0x800, %edx\n	movl $72, %eax\n	syscall\n" FSU_RESULT(10)
    FSU_WFD "	movl $1032, %esi\n	movl $72, %eax\n	syscall\n" FSU_RESULT(11)
    // 12, 13: close(10) twice
    "	movl $10, %edi\n	movl $3, %eax\n	syscall\n" FSU_RESULT(12)
    "	movl $10, %edi\n	movl $3, %eax\n	syscall\n" FSU_RESULT(13)
    // 14: writev(w, vec, 2); 15: readv(r, vec2, 2)
    FSU_WFD "	leaq " FSU(1800) ", %rsi\n	movl $2, %edx\n	movl $20, %eax\n	syscall\n" FSU_RESULT(14)
    FSU_RFD "	leaq " FSU(1840) ", %rsi\n	movl $2, %edx\n	movl $19, %eax\n	syscall\n" FSU_RESULT(15)
    // 16: select(r + 1, {r}, 0, 0, {0, 0}) on the empty pipe
    "	movl " FSU(512) ", %edi\n	incl %edi\n	leaq " FSU(1900) ", %rsi\n	xorl %edx, %edx\n"
    "	xorl %r10d, %r10d\n	leaq " FSU(1950) ", %r8\n	movl $23, %eax\n	syscall\n" FSU_RESULT(16)
    // 17: select with a descriptor that is not open
    "	movq $0x100, " FSU(1900) "\n	movl $9, %edi\n	leaq " FSU(1900) ", %rsi\n	xorl %edx, %edx\n"
    "	xorl %r10d, %r10d\n	leaq " FSU(1950) ", %r8\n	movl $23, %eax\n	syscall\n" FSU_RESULT(17)
    // 18: getdents64(w, buf, 100): not a directory
    FSU_WFD "	leaq " FSU(2000) ", %rsi\n	movl $100, %edx\n	movl $217, %eax\n	syscall\n" FSU_RESULT(18)
    // 19: read from a bad user address
    FSU_RFD "	movabsq $0xffff800000000000, %rsi\n	movl $4, %edx\n	xorl %eax, %eax\n	syscall\n"
    FSU_RESULT(19)
    // 20: close(r); 21: dup(w) takes the lowest free descriptor
    FSU_RFD "	movl $3, %eax\n	syscall\n" FSU_RESULT(20)
    FSU_WFD "	movl $32, %eax\n	syscall\n" FSU_RESULT(21)
    "	movl $60, %eax\n	movl $3, %edi\n	syscall\n"
    "	ud2\n"
    "fsu_prog_end:\n"
    ".popsection\n");

extern "C" const char fsu_prog_start[], fsu_prog_end[];

namespace tarvo {

namespace {

// A top-level slot no other test uses.
constexpr unsigned long FSU_CODE = 0x0000210000000000UL;

} // namespace

KTEST(fs_files_user_calls)
{
	ktest_user::user_space us;
	bool built = ktest_user::user_space_build(&us, FSU_CODE, fsu_prog_start, fsu_prog_end);
	KEXPECT(built);
	if (!built) {
		ktest_user::user_space_free(&us);
		return;
	}
	char* data = reinterpret_cast<char*>(us.data);
	const unsigned long data_va = FSU_CODE + PAGE_SIZE;
	memcpy(data + 1024, "hello", 5);
	*reinterpret_cast<u64*>(data + 1900) = 1; // select's read set: descriptor 0
	u64* vec = reinterpret_cast<u64*>(data + 1800);
	vec[0] = data_va + 1024; // "he"
	vec[1] = 2;
	vec[2] = data_va + 1026; // "llo"
	vec[3] = 3;
	u64* vec2 = reinterpret_cast<u64*>(data + 1840);
	vec2[0] = data_va + 1200;
	vec2[1] = 4;
	vec2[2] = data_va + 1204;
	vec2[3] = 4;

	// The program gets a copy of this thread's (empty) table.
	task_files* previous = current_files_replace(files_alloc());
	int pid = ktest_user::user_program_start(&us, "ktest-fsu");
	files_put(current_files_replace(previous));
	KEXPECT(pid > 0);
	KEXPECT(ktest_user::user_program_wait(pid) == (3 << 8));

	const long* out = reinterpret_cast<const long*>(data);
	const int* fds = reinterpret_cast<const int*>(data + 512);
	KEXPECT(out[0] == 0);
	KEXPECT(fds[0] == 0 && fds[1] == 1);
	KEXPECT(out[1] == 5);
	KEXPECT(out[2] == 1 && *reinterpret_cast<const s16*>(data + 1606) == 1);
	KEXPECT(out[3] == 0 && *reinterpret_cast<const int*>(data + 1700) == 5);
	KEXPECT(out[4] == 5 && !memcmp(data + 1100, "hello", 5));
	KEXPECT(out[5] == -ESPIPE);
	KEXPECT(out[6] == -ESPIPE);
	KEXPECT(out[7] == 10);
	KEXPECT(out[8] == 0);
	KEXPECT(out[9] == 1);
	KEXPECT(out[10] == 0);
	KEXPECT(out[11] == 65536);
	KEXPECT(out[12] == 0);
	KEXPECT(out[13] == -EBADF);
	KEXPECT(out[14] == 5);
	KEXPECT(out[15] == 5 && !memcmp(data + 1200, "hello", 5));
	KEXPECT(out[16] == 0);
	KEXPECT(out[17] == -EBADF);
	KEXPECT(out[18] == -ENOTDIR);
	KEXPECT(out[19] == -EFAULT);
	KEXPECT(out[20] == 0);
	KEXPECT(out[21] == 0);
	ktest_user::user_space_free(&us);
}

} // namespace tarvo
