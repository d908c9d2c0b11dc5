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

// The error table: each call's checks in their order, from ring 3. Pipe
// descriptors at 512; pselect6's pack at 600 (pointing at a set at 700);
// ppoll's time at 800; a one-segment vector at 900 over 1000. Results at
// slot * 8; exit status 4.
#define FSE(off) "fse_prog_start + 0x1000 + " #off "(%rip)"
#define FSE_RESULT(n) "	movq %rax, fse_prog_start + 0x1000 + " #n " * 8(%rip)\n"
#define FSE_CALL(nr, a, b, c, d, n)                                                                   \
	"	movq $" #a ", %rdi\n	movq $" #b ", %rsi\n	movq $" #c ", %rdx\n	movq $" #d ", %r10\n" \
	"	movl $" #nr ", %eax\n	syscall\n" FSE_RESULT(n)
#define FSE_RFD_CALL(nr, b, c, d, n)                                                                  \
	"	movl " FSE(512) ", %edi\n	movq $" #b ", %rsi\n	movq $" #c ", %rdx\n	movq $" #d ", %r10\n" \
	"	movl $" #nr ", %eax\n	syscall\n" FSE_RESULT(n)
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fse_prog_start:\n"
    "	leaq " FSE(512) ", %rdi\n	xorl %esi, %esi\n	movl $293, %eax\n	syscall\n" FSE_RESULT(0)
    FSE_CALL(17, 99, 0, 1, -1, 1)		// pread64 at a negative position, closed descriptor
    FSE_CALL(17, 99, 0, 1, 0, 2)		// pread64 on a closed descriptor
    FSE_RFD_CALL(8, 0, 5, 0, 3)		// lseek with whence 5
    "	movl " FSE(512) ", %edi\n	movl %edi, %esi\n	xorl %edx, %edx\n	movl $292, %eax\n	syscall\n"
    FSE_RESULT(4)				// dup3(r, r, 0)
    FSE_RFD_CALL(292, 5, 1, 0, 5)		// dup3 with a flag other than O_CLOEXEC
    "	movl " FSE(512) ", %edi\n	movl %edi, %esi\n	movl $33, %eax\n	syscall\n" FSE_RESULT(6)
    FSE_CALL(436, 5, 4, 0, 0, 7)		// close_range(5, 4, 0)
    FSE_CALL(436, 0, 1, 1, 0, 8)		// close_range with an unknown flag
    "	movl $1, %edi\n	xorl %esi, %esi\n	xorl %edx, %edx\n	xorl %r10d, %r10d\n	xorl %r8d, %r8d\n"
    "	leaq " FSE(600) ", %r9\n	movl $270, %eax\n	syscall\n" FSE_RESULT(9) // pselect6, set size 16
    "	xorl %edi, %edi\n	xorl %esi, %esi\n	leaq " FSE(800) ", %rdx\n	xorl %r10d, %r10d\n"
    "	movl $8, %r8d\n	movl $271, %eax\n	syscall\n" FSE_RESULT(10) // ppoll, nanoseconds 10^9
    FSE_CALL(7, 0, 0, 0, 0, 11)		// poll of nothing, no wait
    "	movl " FSE(512) ", %edi\n	leaq " FSE(900) ", %rsi\n	movl $1, %edx\n	movq $-1, %r10\n"
    "	xorl %r8d, %r8d\n	movl $0x80, %r9d\n	movl $327, %eax\n	syscall\n" FSE_RESULT(12)
    "	movl " FSE(512) ", %edi\n	leaq " FSE(900) ", %rsi\n	movl $1, %edx\n	movq $-1, %r10\n"
    "	xorl %r8d, %r8d\n	movl $0x30, %r9d\n	movl $327, %eax\n	syscall\n" FSE_RESULT(13)
    "	movl " FSE(512) ", %edi\n	leaq " FSE(900) ", %rsi\n	movl $1, %edx\n	xorl %r10d, %r10d\n"
    "	xorl %r8d, %r8d\n	xorl %r9d, %r9d\n	movl $327, %eax\n	syscall\n" FSE_RESULT(14)
    "	leaq " FSE(520) ", %rdi\n	movl $1, %esi\n	movl $293, %eax\n	syscall\n" FSE_RESULT(15)
    FSE_RFD_CALL(72, 12, 0, 0, 16)		// fcntl command 12
    FSE_RFD_CALL(72, 10, 65, 0, 17)		// fcntl: signal 65
    FSE_RFD_CALL(16, 0x1234, 0, 0, 18)	// an ioctl nobody knows
    "	movl " FSE(516) ", %edi\n	leaq fse_prog_start + 0x10000(%rip), %rsi\n	movl $4, %edx\n"
    "	movl $1, %eax\n	syscall\n" FSE_RESULT(19) // write from an unmapped user address
    FSE_CALL(23, -1, 0, 0, 0, 20)		// select with n < 0
    "	movl $60, %eax\n	movl $4, %edi\n	syscall\n"
    "	ud2\n"
    "fse_prog_end:\n"
    ".popsection\n");

extern "C" const char fse_prog_start[], fse_prog_end[];

namespace tarvo {

namespace {

// A top-level slot no other test uses.
constexpr unsigned long FSU_CODE = 0x0000210000000000UL;
constexpr unsigned long FSE_CODE = 0x0000220000000000UL;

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

KTEST(fs_files_user_errors)
{
	ktest_user::user_space us;
	bool built = ktest_user::user_space_build(&us, FSE_CODE, fse_prog_start, fse_prog_end);
	KEXPECT(built);
	if (!built) {
		ktest_user::user_space_free(&us);
		return;
	}
	char* data = reinterpret_cast<char*>(us.data);
	const unsigned long data_va = FSE_CODE + PAGE_SIZE;
	u64* pack = reinterpret_cast<u64*>(data + 600);
	pack[0] = data_va + 700;
	pack[1] = 16;
	s64* ts = reinterpret_cast<s64*>(data + 800);
	ts[0] = 0;
	ts[1] = 1000000000;
	u64* vec = reinterpret_cast<u64*>(data + 900);
	vec[0] = data_va + 1000;
	vec[1] = 8;

	task_files* previous = current_files_replace(files_alloc());
	int pid = ktest_user::user_program_start(&us, "ktest-fse");
	files_put(current_files_replace(previous));
	KEXPECT(pid > 0);
	KEXPECT(ktest_user::user_program_wait(pid) == (4 << 8));

	const long* out = reinterpret_cast<const long*>(data);
	const long expect[] = {0,	    -EINVAL,	 -EBADF,  -EINVAL, -EINVAL, -EINVAL, 0,
			       -EINVAL, -EINVAL,	 -EINVAL, -EINVAL, 0,	    -EOPNOTSUPP, -EINVAL,
			       -ESPIPE, -EINVAL,	 -EINVAL, -EINVAL, -ENOTTY, -EFAULT, -EINVAL};
	for (unsigned int i = 0; i < sizeof(expect) / sizeof(expect[0]); i++) {
		KEXPECT(out[i] == expect[i]);
		if (out[i] != expect[i])
			printk("fs_files_user_errors: slot %u: %ld, expected %ld\n", i, out[i], expect[i]);
	}
	ktest_user::user_space_free(&us);
}

} // namespace tarvo
