/* /dev/hpet as a program sees it: the open rules, a rate before the
 * interrupt, counting interrupts one-shot and periodic, poll, SIGIO and
 * the register page mapped read-only. Run with "hpettest map-refused"
 * where the boot line forbids the mapping. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define HPET_IE_ON 0x6801
#define HPET_IE_OFF 0x6802
#define HPET_INFO 0x80186803
#define HPET_EPI 0x6804
#define HPET_DPI 0x6805
#define HPET_IRQFREQ 0x40086806

struct hpet_info {
	uint64_t frequency, flags;
	uint16_t block, comparator;
	uint32_t zero;
};

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Interrupts counted by blocking reads over about a second. */
static uint64_t count_for_a_second(int fd, int* reads)
{
	uint64_t total = 0;
	*reads = 0;
	double end = now() + 1.0;
	while (now() < end) {
		uint64_t n = 0;
		if (read(fd, &n, sizeof(n)) != sizeof(n) || n == 0)
			return 0;
		total += n;
		++*reads;
	}
	return total;
}

static volatile int sigio_count;
static void on_sigio(int sig) { (void)sig; sigio_count++; }

/* Drops CAP_SYS_RESOURCE (24) from the effective set. */
static int drop_resource_capability(void)
{
	struct { uint32_t version; int pid; } head = {0x20080522, 0};
	struct { uint32_t effective, permitted, inheritable; } data[2];
	if (syscall(SYS_capget, &head, data))
		return -1;
	data[0].effective &= ~(1u << 24);
	return (int)syscall(SYS_capset, &head, data);
}

int main(int argc, char** argv)
{
	int map_refused = argc > 1 && !strcmp(argv[1], "map-refused");
	mkdir("/dev", 0755);
	check(mknod("/dev/hpet", S_IFCHR | 0644, makedev(10, 228)) == 0 || errno == EEXIST, "make /dev/hpet");
	check(open("/dev/hpet", O_RDWR) == -1 && errno == EINVAL, "a read-write open is EINVAL");
	int fd = open("/dev/hpet", O_RDONLY);
	check(fd >= 0, "open /dev/hpet");
	if (fd < 0)
		return 1;
	check(open("/dev/hpet", O_RDONLY) == -1 && errno == EBUSY, "with every comparator open, EBUSY");

	void* regs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	if (map_refused) {
		check(regs == MAP_FAILED && errno == EACCES, "mapping refused by hpet_mmap=0");
	} else {
		check(regs != MAP_FAILED, "map the register page");
		if (regs != MAP_FAILED) {
			volatile uint32_t* r = regs;
			uint32_t period = r[1];
			printf("hpet: counter period %u fs\n", period);
			check(period > 0 && period <= 100000000, "the mapped capabilities give the counter period");
			uint32_t c1 = r[0xf0 / 4];
			struct timespec pause = {0, 2000000};
			nanosleep(&pause, NULL);
			check(r[0xf0 / 4] != c1, "the mapped main counter runs");
			munmap(regs, 4096);
		}
	}

	uint64_t n;
	check(read(fd, &n, sizeof(n)) == -1 && errno == EIO, "a read before a rate is EIO");
	check(ioctl(fd, HPET_IE_ON, 0) == -1 && errno == EIO, "interrupts on before a rate is EIO");
	check(ioctl(fd, HPET_IRQFREQ, 0UL) == -1 && errno == EINVAL, "a rate of 0 is EINVAL");
	check(ioctl(fd, 0x6899, 0) == -1 && errno == EINVAL, "an unknown request is EINVAL");
	check(ioctl(fd, HPET_IRQFREQ, 64UL) == 0, "a rate of 64 Hz");
	struct hpet_info info;
	memset(&info, 0xff, sizeof(info));
	check(ioctl(fd, HPET_INFO, &info) == 0, "the information request");
	printf("hpet: info frequency %llu flags %#llx block %u comparator %u\n", (unsigned long long)info.frequency,
	       (unsigned long long)info.flags, info.block, info.comparator);
	check(info.frequency == 64 && (info.flags & ~0x10ULL) == 0 && info.block == 0 && info.zero == 0,
	      "it reports 64 Hz, block 0");
	check(ioctl(fd, HPET_INFO, (void*)8) == -1 && errno == EFAULT, "an information request to a bad address");
	check(read(fd, &n, 4) == -1 && errno == EINVAL, "a 4-byte read is EINVAL");

	/* One-shot, re-armed by the handler. */
	check(ioctl(fd, HPET_IE_ON, 0) == 0, "interrupts on");
	check(ioctl(fd, HPET_IE_ON, 0) == -1 && errno == EBUSY, "interrupts on twice is EBUSY");
	int reads;
	uint64_t total = count_for_a_second(fd, &reads);
	printf("hpet: one-shot: %llu interrupts in %d reads over a second\n", (unsigned long long)total, reads);
	check(total >= 32 && total <= 128, "about 64 interrupts in a second");
	struct pollfd p = {fd, POLLIN, 0};
	check(poll(&p, 1, 1000) == 1 && (p.revents & POLLIN), "poll says readable");
	check(read(fd, &n, sizeof(n)) == sizeof(n) && n >= 1, "the counted interrupts are read");
	check(fcntl(fd, F_SETFL, O_NONBLOCK) == 0 && (read(fd, &n, sizeof(n)) == sizeof(n) ||
	      errno == EAGAIN), "a non-blocking read gives a count or EAGAIN");
	fcntl(fd, F_SETFL, 0);

	/* SIGIO for each interrupt. */
	signal(SIGIO, on_sigio);
	check(fcntl(fd, F_SETOWN, getpid()) == 0 && fcntl(fd, F_SETFL, O_ASYNC) == 0, "ask for SIGIO");
	double end = now() + 0.5;
	while (now() < end && sigio_count < 8)
		pause();
	printf("hpet: %d SIGIO signals\n", sigio_count);
	check(sigio_count >= 8, "SIGIO arrives with the interrupts");
	fcntl(fd, F_SETFL, 0);
	check(ioctl(fd, HPET_IE_OFF, 0) == 0, "interrupts off");

	/* Periodic, where the comparator can. */
	if (info.flags & 0x10) {
		check(ioctl(fd, HPET_EPI, 0) == 0, "periodic on");
		check(ioctl(fd, HPET_IE_ON, 0) == 0, "interrupts on, periodic");
		total = count_for_a_second(fd, &reads);
		printf("hpet: periodic: %llu interrupts in %d reads over a second\n", (unsigned long long)total, reads);
		check(total >= 32 && total <= 128, "about 64 periodic interrupts in a second");
		check(ioctl(fd, HPET_IE_OFF, 0) == 0 && ioctl(fd, HPET_DPI, 0) == 0, "periodic off");
	} else {
		check(ioctl(fd, HPET_EPI, 0) == -1 && errno == ENXIO, "periodic on without the capability is ENXIO");
	}

	/* Above max-user-freq without CAP_SYS_RESOURCE. */
	check(drop_resource_capability() == 0, "drop CAP_SYS_RESOURCE");
	check(ioctl(fd, HPET_IRQFREQ, 1024UL) == -1 && errno == EACCES, "1024 Hz without the capability is EACCES");
	check(ioctl(fd, HPET_IRQFREQ, 32UL) == 0, "32 Hz is allowed");
	close(fd);
	fd = open("/dev/hpet", O_RDONLY);
	if (fd < 0)
		printf("hpet: reopen: errno %d\n", errno);
	check(fd >= 0, "the comparator is free again after close");
	check(read(fd, &n, sizeof(n)) == -1 && errno == EIO, "and has no rate");
	close(fd);
	printf("hpettest: %s\n", failures ? "FAILED" : "all passed");
	return failures ? 1 : 0;
}
