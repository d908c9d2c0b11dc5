// The descriptor calls from ring 3: a hand-mapped program (no program
// loader yet) makes pipe2, write, poll, ioctl, read, lseek, pread64, dup2,
// fcntl, close, writev, readv, select, getdents64 and dup system calls on
// its own user memory and stores each result in its data page, which the
// test reads back. The program's descriptor table is a copy of the test
// thread's, made when the program's thread is created.
#include <asm/uaccess.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/open.h>
#include <tarvo/uio.h>
#include <tarvo/fdtable.h>
#include <tarvo/string.h>

#include "fs_files_util.h"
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

// Signal-driven I/O: the program owns its pipe's read end (F_SETOWN with
// its pid), switches it to O_ASYNC and writes into the pipe. SIGIO's
// default action ends the program; without the signal it would exit 5.
// Results at slot * 8: pipe2, getpid, F_SETOWN, F_SETFL, F_GETOWN.
#define FSI_SLOT(n) "fsi_prog_start + 0x1000 + " #n " * 8(%rip)"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fsi_prog_start:\n"
    "	leaq fsi_prog_start + 0x1000 + 512(%rip), %rdi\n	xorl %esi, %esi\n	movl $293, %eax\n	syscall\n"
    "	movq %rax, " FSI_SLOT(0) "\n"
    "	movl $39, %eax\n	syscall\n	movq %rax, " FSI_SLOT(1) "\n	movq %rax, %r12\n"
    "	movl fsi_prog_start + 0x1000 + 512(%rip), %edi\n	movl $8, %esi\n	movq %r12, %rdx\n"
    "	movl $72, %eax\n	syscall\n	movq %rax, " FSI_SLOT(2) "\n"
    "	movl fsi_prog_start + 0x1000 + 512(%rip), %edi\n	movl $4, %esi\n	movl $0x2000, %edx\n"
    "	movl $72, %eax\n	syscall\n	movq %rax, " FSI_SLOT(3) "\n"
    "	movl fsi_prog_start + 0x1000 + 512(%rip), %edi\n	movl $9, %esi\n	movl $72, %eax\n	syscall\n"
    "	movq %rax, " FSI_SLOT(4) "\n"
    "	movl fsi_prog_start + 0x1000 + 516(%rip), %edi\n	leaq " FSI_SLOT(0) ", %rsi\n	movl $1, %edx\n"
    "	movl $1, %eax\n	syscall\n"
    "	movl $60, %eax\n	movl $5, %edi\n	syscall\n"
    "	ud2\n"
    "fsi_prog_end:\n"
    ".popsection\n");

extern "C" const char fsi_prog_start[], fsi_prog_end[];

// Vectored calls on a file with only plain read and write operations (fd 0,
// set up by the test): readv of two segments and of one, writev of two.
// Vectors at 1800 (two segments), 1840 (one) and 1880 (two, for writev),
// set by the test. Results at slot * 8; exit status 6.
#define FSV_SLOT(n) "fsv_prog_start + 0x1000 + " #n " * 8(%rip)"
#define FSV_VEC(nr, off, cnt, n)                                                                          \
	"	xorl %edi, %edi\n	leaq fsv_prog_start + 0x1000 + " #off "(%rip), %rsi\n	movl $" #cnt ", %edx\n" \
	"	movl $" #nr ", %eax\n	syscall\n	movq %rax, " FSV_SLOT(n) "\n"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fsv_prog_start:\n"
    FSV_VEC(19, 1800, 2, 0)
    FSV_VEC(19, 1840, 1, 1)
    FSV_VEC(20, 1880, 2, 2)
    // read(0, buf, 0x80000000): the file is asked for at most 0x7ffff000
    "	xorl %edi, %edi\n	leaq fsv_prog_start + 0x1000 + 1300(%rip), %rsi\n	movl $0x80000000, %edx\n"
    "	xorl %eax, %eax\n	syscall\n	movq %rax, " FSV_SLOT(3) "\n"
    "	movl $60, %eax\n	movl $6, %edi\n	syscall\n"
    "	ud2\n"
    "fsv_prog_end:\n"
    ".popsection\n");

extern "C" const char fsv_prog_start[], fsv_prog_end[];

// Edges: FIONREAD on a regular file read past its end (fd 0, set up by the
// test), and a pipe write whose buffer runs into an unmapped page. Results
// at slot * 8; the count of FIONREAD at 1700; exit status 7.
#define FSF_SLOT(n) "fsf_prog_start + 0x1000 + " #n " * 8(%rip)"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "fsf_prog_start:\n"
    "	movl $-1, fsf_prog_start + 0x1000 + 1700(%rip)\n"
    "	xorl %edi, %edi\n	movl $0x541b, %esi\n	leaq fsf_prog_start + 0x1000 + 1700(%rip), %rdx\n"
    "	movl $16, %eax\n	syscall\n	movq %rax, " FSF_SLOT(0) "\n"
    "	leaq fsf_prog_start + 0x1000 + 512(%rip), %rdi\n	xorl %esi, %esi\n	movl $293, %eax\n	syscall\n"
    "	movq %rax, " FSF_SLOT(1) "\n"
    // write(w, the last 96 bytes of the data page and 104 beyond it, 200)
    "	movl fsf_prog_start + 0x1000 + 516(%rip), %edi\n	leaq fsf_prog_start + 0x1000 + 4000(%rip), %rsi\n"
    "	movl $200, %edx\n	movl $1, %eax\n	syscall\n	movq %rax, " FSF_SLOT(2) "\n"
    "	movl fsf_prog_start + 0x1000 + 512(%rip), %edi\n	leaq fsf_prog_start + 0x1000 + 1100(%rip), %rsi\n"
    "	movl $200, %edx\n	xorl %eax, %eax\n	syscall\n	movq %rax, " FSF_SLOT(3) "\n"
    "	movl $60, %eax\n	movl $7, %edi\n	syscall\n"
    "	ud2\n"
    "fsf_prog_end:\n"
    ".popsection\n");

extern "C" const char fsf_prog_start[], fsf_prog_end[];

namespace tarvo {

namespace {

// A top-level slot no other test uses.
constexpr unsigned long FSU_CODE = 0x0000210000000000UL;
constexpr unsigned long FSE_CODE = 0x0000220000000000UL;
constexpr unsigned long FSI_CODE = 0x0000230000000000UL;
constexpr unsigned long FSV_CODE = 0x0000240000000000UL;
constexpr unsigned long FSF_CODE = 0x0000250000000000UL;
constexpr int SIGIO_NUMBER = 29;

// A file with only plain read and write: reads give 'a', 'b', 'c'... at
// most 3 bytes a call; writes keep what they get.
char plain_written[32];
size_t plain_written_len;
char plain_next = 'a';
size_t plain_largest_read;

ssize_t plain_read(file*, char* ubuf, size_t count, s64*)
{
	if (count > plain_largest_read)
		plain_largest_read = count;
	char buf[3];
	size_t n = count < sizeof(buf) ? count : sizeof(buf);
	for (size_t i = 0; i < n; i++)
		buf[i] = plain_next++;
	return copy_to_user(ubuf, buf, n) ? -EFAULT : static_cast<ssize_t>(n);
}

ssize_t plain_write(file*, const char* ubuf, size_t count, s64*)
{
	size_t n = count < sizeof(plain_written) - plain_written_len ? count : sizeof(plain_written) - plain_written_len;
	if (copy_from_user(plain_written + plain_written_len, ubuf, n))
		return -EFAULT;
	plain_written_len += n;
	return static_cast<ssize_t>(n);
}

const file_operations plain_ops = {
	.read = plain_read,
	.write = plain_write,
};

// One program in its user space: mapped by the constructor, started with a
// descriptor table of its own (a copy of an empty one), freed at the end.
struct fs_program {
	ktest_user::user_space us{};
	bool built;
	int pid = -1;

	fs_program(unsigned long va, const char* start, const char* end)
		: built(ktest_user::user_space_build(&us, va, start, end))
	{
	}
	~fs_program() { ktest_user::user_space_free(&us); }
	char* data() const { return reinterpret_cast<char*>(us.data); }
	// Runs the program to its end: its wait status. `first`, when given,
	// is the program's descriptor 0.
	int run(const char* name, file* first = nullptr)
	{
		task_files* previous = current_files_replace(files_alloc());
		if (first && get_unused_fd_flags(0) == 0)
			fd_install(0, file_take_ref(first));
		pid = ktest_user::user_program_start(&us, name);
		files_put(current_files_replace(previous));
		return pid > 0 ? ktest_user::user_program_wait(pid) : -1;
	}
};

} // namespace

KTEST(fs_files_user_calls)
{
	fs_program prog(FSU_CODE, fsu_prog_start, fsu_prog_end);
	KEXPECT(prog.built);
	if (!prog.built)
		return;
	char* data = prog.data();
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
	KEXPECT(prog.run("ktest-fsu") == (3 << 8));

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
}

KTEST(fs_files_user_errors)
{
	fs_program prog(FSE_CODE, fse_prog_start, fse_prog_end);
	KEXPECT(prog.built);
	if (!prog.built)
		return;
	char* data = prog.data();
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

	KEXPECT(prog.run("ktest-fse") == (4 << 8));

	const long* out = reinterpret_cast<const long*>(data);
	const long expect[] = {0,	    -EINVAL,	 -EBADF,  -EINVAL, -EINVAL, -EINVAL, 0,
			       -EINVAL, -EINVAL,	 -EINVAL, -EINVAL, 0,	    -EOPNOTSUPP, -EINVAL,
			       -ESPIPE, -EINVAL,	 -EINVAL, -EINVAL, -ENOTTY, -EFAULT, -EINVAL};
	for (unsigned int i = 0; i < sizeof(expect) / sizeof(expect[0]); i++) {
		KEXPECT(out[i] == expect[i]);
		if (out[i] != expect[i])
			printk("fs_files_user_errors: slot %u: %ld, expected %ld\n", i, out[i], expect[i]);
	}
}

KTEST(fs_files_user_sigio)
{
	fs_program prog(FSI_CODE, fsi_prog_start, fsi_prog_end);
	KEXPECT(prog.built);
	if (!prog.built)
		return;
	int status = prog.run("ktest-fsi");
	const long* out = reinterpret_cast<const long*>(prog.data());
	KEXPECT(out[0] == 0);
	KEXPECT(out[1] == prog.pid);
	KEXPECT(out[2] == 0);
	KEXPECT(out[3] == 0);
	KEXPECT(out[4] == prog.pid);
	KEXPECT((status & 0x7f) == SIGIO_NUMBER);
}

KTEST(fs_files_user_vectors_plain)
{
	fs_program prog(FSV_CODE, fsv_prog_start, fsv_prog_end);
	KEXPECT(prog.built);
	if (!prog.built)
		return;
	char* data = prog.data();
	const unsigned long data_va = FSV_CODE + PAGE_SIZE;
	u64* two = reinterpret_cast<u64*>(data + 1800);
	two[0] = data_va + 1000;
	two[1] = 2;
	two[2] = data_va + 1010;
	two[3] = 4;
	u64* one = reinterpret_cast<u64*>(data + 1840);
	one[0] = data_va + 1100;
	one[1] = 5;
	u64* out_vec = reinterpret_cast<u64*>(data + 1880);
	memcpy(data + 1200, "xyz", 3);
	out_vec[0] = data_va + 1200;
	out_vec[1] = 3;
	out_vec[2] = data_va + 1200;
	out_vec[3] = 2;

	file* f = file_alloc_empty(O_RDWR, current_cred());
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	path p = {mntget(rootmnt), dentry_get(rootmnt->mv_root)};
	file_attach_path(f, &p, &plain_ops);
	f->f_open_mode |= FM_STREAM;
	plain_next = 'a';
	plain_written_len = 0;
	plain_largest_read = 0;

	KEXPECT(prog.run("ktest-fsv", f) == (6 << 8));
	const long* out = reinterpret_cast<const long*>(data);
	// Two segments of 2 and 4: "ab", then "cde" (3) is short of 4: stop.
	KEXPECT(out[0] == 5);
	KEXPECT(!memcmp(data + 1000, "ab", 2) && !memcmp(data + 1010, "cde", 3));
	// One segment of 5, one call: at most 3.
	KEXPECT(out[1] == 3 && !memcmp(data + 1100, "fgh", 3));
	KEXPECT(out[2] == 5 && plain_written_len == 5 && !memcmp(plain_written, "xyzxy", 5));
	// Every single transfer is capped below 2 GiB.
	KEXPECT(out[3] == 3 && plain_largest_read == RW_COUNT_LIMIT);
	__fput_sync(f);
}

KTEST(fs_files_user_edges)
{
	fs_program prog(FSF_CODE, fsf_prog_start, fsf_prog_end);
	KEXPECT(prog.built);
	if (!prog.built)
		return;
	// A regular ramfs file of 100 bytes, read up to position 130.
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	dentry* root = rootmnt->mv_root;
	dentry* d = fs_files_ktest::make_entry(root, "ktest_regular", S_IFREG | 0644);
	KEXPECT(d != nullptr);
	if (!d)
		return;
	i_size_write(d_inode(d), 100);
	file* f = file_alloc_empty(O_RDONLY, current_cred());
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f)) {
		dput(d);
		return;
	}
	path p = {mntget(rootmnt), dentry_get(d)};
	file_attach_path(f, &p, d_inode(d)->fops);
	f->f_position = 130;
	char* data = prog.data();
	memset(data + 4000, 'w', 96);

	KEXPECT(prog.run("ktest-fsf", f) == (7 << 8));
	const long* out = reinterpret_cast<const long*>(data);
	// Past the end nothing is left to read (not a negative count).
	KEXPECT(out[0] == 0 && *reinterpret_cast<const int*>(data + 1700) == 0);
	KEXPECT(out[1] == 0);
	// The bytes before the fault went into the pipe, and the write says so.
	KEXPECT(out[2] == 96);
	KEXPECT(out[3] == 96 && data[1100] == 'w' && data[1195] == 'w');
	__fput_sync(f);
	dput(d);
}

} // namespace tarvo
