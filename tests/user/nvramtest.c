/* /dev/nvram and /proc/driver/nvram as a program sees them: the 114 bytes
 * carry the PC checksum (recomputed here from the bytes themselves), reads
 * stop at the end, writes keep the checksum current, and the open rules
 * (exclusive opens, one writer) hold. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

/* Byte i of the device is CMOS byte 14 + i. */
static int checksum_ok(const unsigned char* b)
{
	unsigned sum = 0;
	for (int cmos = 0x10; cmos <= 0x2d; cmos++)
		sum += b[cmos - 14];
	unsigned stored = b[0x2e - 14] << 8 | b[0x2f - 14];
	return (sum & 0xffff) == stored;
}

int main(void)
{
	mkdir("/dev", 0755);
	check(mknod("/dev/nvram", S_IFCHR | 0600, makedev(10, 144)) == 0 || errno == EEXIST, "make /dev/nvram");
	int fd = open("/dev/nvram", O_RDWR);
	check(fd >= 0, "open /dev/nvram for reading and writing");
	unsigned char b[200];
	ssize_t n = read(fd, b, sizeof(b));
	if (n == -1 && errno == EIO) {
		/* The firmware left the checksum unset: nothing moves until it
		 * is stamped. */
		printf("nvram: the stored checksum was wrong at start\n");
		check(write(fd, b, 1) == -1 && errno == EIO, "a write with a wrong checksum is EIO");
		check(lseek(fd, 0, SEEK_CUR) == 0, "the failed transfers left the position");
		check(ioctl(fd, 0x7041) == 0, "stamp the checksum");
		n = read(fd, b, sizeof(b));
	}
	check(n == 114, "a read from 0 gives the 114 bytes");
	check(checksum_ok(b), "the stored checksum matches the bytes");
	printf("nvram: checksum %02x%02x\n", b[0x2e - 14], b[0x2f - 14]);
	check(read(fd, b, 10) == 0, "a read at 114 returns 0");
	check(lseek(fd, 0, SEEK_END) == 114, "the end is at 114");
	check(lseek(fd, 1000, SEEK_SET) == 1000 && read(fd, b, 10) == 0, "a read far past the end returns 0");
	check(lseek(fd, -1, SEEK_SET) == -1 && errno == EINVAL, "a negative position is EINVAL");
	check(pread(fd, b, 200, 100) == 14, "a read of 200 bytes from 100 gives 14");

	/* A byte outside the checksummed range (CMOS 0x50) and one inside it
	 * (CMOS 0x20): both read back, the checksum follows. */
	unsigned char before[114], after[114];
	check(pread(fd, before, 114, 0) == 114, "read the bytes before writing");
	unsigned char v1 = before[0x50 - 14] ^ 0x5a, v2 = before[0x20 - 14] ^ 0x33;
	check(pwrite(fd, &v1, 1, 0x50 - 14) == 1 && pwrite(fd, &v2, 1, 0x20 - 14) == 1, "write two bytes");
	check(pread(fd, after, 114, 0) == 114 && after[0x50 - 14] == v1 && after[0x20 - 14] == v2,
	      "the bytes read back");
	check(checksum_ok(after) && after[0x2f - 14] != before[0x2f - 14], "the checksum was stamped again");
	check(pwrite(fd, &before[0x50 - 14], 1, 0x50 - 14) == 1 && pwrite(fd, &before[0x20 - 14], 1, 0x20 - 14) == 1,
	      "put the bytes back");
	check(pwrite(fd, b, 4, 114) == 0, "a write at 114 moves nothing");

	/* Open rules. */
	check(open("/dev/nvram", O_WRONLY) == -1 && errno == EBUSY, "a second writer is EBUSY");
	check(open("/dev/nvram", O_RDONLY | O_EXCL) == -1 && errno == EBUSY, "an exclusive open while open is EBUSY");
	int reader = open("/dev/nvram", O_RDONLY);
	check(reader >= 0, "a second reader opens");
	close(reader);
	close(fd);
	int excl = open("/dev/nvram", O_RDONLY | O_EXCL);
	check(excl >= 0, "an exclusive open when nobody has it");
	check(open("/dev/nvram", O_RDONLY) == -1 && errno == EBUSY, "any open beside the exclusive one is EBUSY");
	check(ioctl(excl, 0x1234) == -1 && errno == ENOTTY, "an unknown request is ENOTTY");
	check(ioctl(excl, 0x7041) == 0, "stamping the checksum");
	close(excl);
	fd = open("/dev/nvram", O_WRONLY);
	check(fd >= 0, "the writer's place is free again");
	close(fd);

	/* The description, where /proc can be mounted (the kernel's own
	 * tests read it otherwise). */
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) == -1 && errno == ENOSYS) {
		printf("nvram: no mount call, /proc/driver/nvram not read here\n");
	} else {
		int pf = open("/proc/driver/nvram", O_RDONLY);
		char text[2048];
		n = pf >= 0 ? read(pf, text, sizeof(text) - 1) : -1;
		check(n > 0, "read /proc/driver/nvram");
		if (n > 0) {
			text[n] = 0;
			fputs(text, stdout);
			check(strstr(text, "Checksum status: valid\n") != NULL, "the description says the checksum is valid");
		}
	}
	printf("nvramtest: %s\n", failures ? "FAILED" : "all passed");
	return failures ? 1 : 0;
}
