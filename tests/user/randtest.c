/* The getrandom call as a program sees it: each flag combination is
 * accepted or refused, bytes land exactly where asked, a destination that
 * is partly or wholly unmapped gives the bytes that fit or EFAULT, and the
 * output looks random (two reads differ, byte counts near uniform); and
 * /dev/hwrng's open rules. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static long grnd(void* buf, size_t len, unsigned long flags)
{
	long r = syscall(SYS_getrandom, buf, len, flags);
	return r < 0 ? -errno : r;
}

static unsigned char big[1 << 20];

int main(void)
{
	/* flags, result for a 64-byte request once the generator is ready */
	static const struct {
		unsigned long flags;
		long result;
		const char* what;
	} table[] = {
		{0x0, 64, "flags 0 fills the buffer"},
		{0x1, 64, "GRND_NONBLOCK fills the buffer once ready"},
		{0x2, 64, "GRND_RANDOM alone acts as flags 0"},
		{0x4, 64, "GRND_INSECURE fills the buffer"},
		{0x3, 64, "GRND_NONBLOCK|GRND_RANDOM fills the buffer"},
		{0x5, 64, "GRND_NONBLOCK|GRND_INSECURE fills the buffer"},
		{0x6, -EINVAL, "GRND_RANDOM|GRND_INSECURE is EINVAL"},
		{0x7, -EINVAL, "all three flags is EINVAL"},
		{0x8, -EINVAL, "an unknown flag 0x8 is EINVAL"},
		{0x9, -EINVAL, "an unknown flag beside a known one is EINVAL"},
		{0x80000000UL, -EINVAL, "the top flag bit is EINVAL"},
		{0x100000000UL, 64, "flags are 32 bits: bit 32 is not seen"},
	};
	unsigned char guard[64 + 16];
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		memset(guard, 0xa5, sizeof(guard));
		long r = grnd(guard + 8, 64, table[i].flags);
		int untouched_edges = 1;
		for (int k = 0; k < 8; k++)
			untouched_edges &= guard[k] == 0xa5 && guard[72 + k] == 0xa5;
		int body_written = 0;
		for (int k = 8; k < 72; k++)
			body_written |= guard[k] != 0xa5;
		int ok = r == table[i].result && untouched_edges && (r < 0 ? !body_written : body_written);
		if (!ok)
			printf("flags %#lx: result %ld, expected %ld\n", table[i].flags, r, table[i].result);
		check(ok, table[i].what);
	}

	check(grnd(guard, 0, 0) == 0, "a zero-length request returns 0");
	check(grnd(NULL, 0, 0x1) == 0, "a zero-length request at address 0 returns 0");
	check(grnd(NULL, 16, 0) == -EFAULT, "an unmapped destination is EFAULT");
	check(grnd((void*)0xffff800000000000UL, 16, 0) == -EFAULT, "a kernel destination is EFAULT");
	check(grnd((void*)0xfffffffffffff000UL, 0x2000, 0) == -EFAULT, "a wrapping destination is EFAULT");
	check(grnd(guard, 16, 0x6) == -EINVAL && grnd(NULL, 16, 0x8) == -EINVAL,
	      "bad flags are refused before the destination is looked at");

	/* The bytes that fit before an unmapped page are given, and counted. */
	long page = sysconf(_SC_PAGESIZE);
	unsigned char* two = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	check(two != MAP_FAILED && munmap(two + page, page) == 0, "a page followed by a hole");
	if (two != MAP_FAILED) {
		long r = grnd(two + page - 10, 100, 0);
		if (r != 10)
			printf("short copy: %ld\n", r);
		check(r == 10, "a request running into a hole returns the 10 bytes that fit");
		check(grnd(two + page - 10, 100, 0x4) == 10, "the same with GRND_INSECURE");
	}

	/* A large request is served whole, and the bytes look uniform. */
	long r = grnd(big, sizeof(big), 0);
	check(r == (long)sizeof(big), "a 1 MiB request is served whole");
	unsigned long counts[256] = {0};
	for (size_t k = 0; k < sizeof(big); k++)
		counts[big[k]]++;
	/* Chi-square over 255 degrees of freedom; random output exceeds 400
	 * with probability below 1e-8. */
	double expect = sizeof(big) / 256.0, chi2 = 0;
	for (int k = 0; k < 256; k++)
		chi2 += (counts[k] - expect) * (counts[k] - expect) / expect;
	printf("chi-square of 1 MiB: %.1f\n", chi2);
	check(chi2 < 400, "byte counts of 1 MiB are near uniform");
	unsigned char a[32], b[32];
	check(grnd(a, 32, 0) == 32 && grnd(b, 32, 0x4) == 32 && memcmp(a, b, 32) != 0, "two reads differ");

	/* The device nodes give the same generator's output. */
	mkdir("/dev", 0755);
	check(mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9)) == 0 || errno == EEXIST, "make /dev/urandom");
	check(mknod("/dev/random", S_IFCHR | 0666, makedev(1, 8)) == 0 || errno == EEXIST, "make /dev/random");
	int fu = open("/dev/urandom", O_RDONLY), fr = open("/dev/random", O_RDONLY | O_NONBLOCK);
	check(fu >= 0 && read(fu, a, 32) == 32, "read 32 bytes of /dev/urandom");
	check(fr >= 0 && read(fr, b, 32) == 32 && memcmp(a, b, 32) != 0,
	      "read 32 bytes of /dev/random without waiting once ready");
	close(fu);
	close(fr);

	/* /dev/hwrng opens for reading only; this machine offers no hardware
	 * source, so a read finds none. */
	check(mknod("/dev/hwrng", S_IFCHR | 0600, makedev(10, 183)) == 0 || errno == EEXIST, "make /dev/hwrng");
	check(open("/dev/hwrng", O_RDWR) == -1 && errno == EINVAL, "/dev/hwrng refuses a read-write open");
	check(open("/dev/hwrng", O_WRONLY) == -1 && errno == EINVAL, "/dev/hwrng refuses a write-only open");
	int fh = open("/dev/hwrng", O_RDONLY);
	check(fh >= 0, "/dev/hwrng opens for reading");
	check(read(fh, a, 0) == 0, "a read of 0 bytes returns 0");
	check(read(fh, a, 16) == -1 && errno == ENODEV, "a read without a source is ENODEV");
	close(fh);

	printf("randtest: %s\n", failures ? "FAILED" : "all passed");
	return failures ? 1 : 0;
}
