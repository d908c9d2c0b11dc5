/* CPU hot-plug from user space under load: busy threads spin on every
 * CPU while each secondary CPU is taken offline and brought back through
 * its "online" file, over and over. Every write must succeed, the CPU
 * sets must follow, and once all CPUs are back every busy thread must
 * still be running (they end with the program). Arguments: the number of cycles (default 20) and of
 * busy threads (default 4). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define MAX_HOGS 16
#define MAX_CPUS 64

static int failures;

static void fail(const char* what, int cpu, long got)
{
	printf("cpuhptest: %s (cpu%d): got %ld\n", what, cpu, got);
	failures++;
}

/* The file's text (at most len - 1 bytes), or -errno. */
static long read_file(const char* path, char* buf, size_t len)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = read(fd, buf, len - 1);
	long ret = n < 0 ? -errno : n;
	close(fd);
	if (n >= 0)
		buf[n] = '\0';
	return ret;
}

static long write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long ret = n < 0 ? -errno : n;
	close(fd);
	return ret;
}

static long cpu_online_write(int cpu, const char* text)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	return write_file(path, text);
}

/* Whether the CPU is in the list of /sys/devices/system/cpu/online
 * ("0-3", "0,2-3", ...). */
static int listed_online(int cpu)
{
	char buf[128];
	if (read_file("/sys/devices/system/cpu/online", buf, sizeof(buf)) <= 0)
		return -1;
	for (char* p = buf; *p && *p != '\n';) {
		long lo = strtol(p, &p, 10), hi = lo;
		if (*p == '-')
			hi = strtol(p + 1, &p, 10);
		if (cpu >= lo && cpu <= hi)
			return 1;
		if (*p == ',')
			p++;
	}
	return 0;
}

static long passes[MAX_HOGS];

static __attribute__((noreturn)) void* hog(void* arg)
{
	long* mine = arg;
	for (;;) {
		__atomic_fetch_add(mine, 1, __ATOMIC_RELAXED);
		for (volatile int spin = 0; spin < 2000; spin++)
			;
	}
}

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
	nanosleep(&ts, NULL);
}

int main(int argc, char** argv)
{
	int cycles = argc > 1 ? atoi(argv[1]) : 20;
	int nhogs = argc > 2 ? atoi(argv[2]) : 4;
	if (nhogs < 0 || nhogs > MAX_HOGS)
		nhogs = MAX_HOGS;
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) && errno != EBUSY)
		fail("mount sysfs", -1, -errno);
	int cpus = (int)sysconf(_SC_NPROCESSORS_CONF);
	if (cpus < 2 || cpus > MAX_CPUS)
		fail("CPU count", -1, cpus);

	pthread_t hogs[MAX_HOGS];
	for (int i = 0; i < nhogs; i++)
		if (pthread_create(&hogs[i], NULL, hog, &passes[i]))
			fail("thread", i, -1);

	for (int cycle = 0; cycle < cycles; cycle++) {
		for (int cpu = 1; cpu < cpus; cpu++) {
			long ret = cpu_online_write(cpu, "0\n");
			if (ret != 2)
				fail("offline", cpu, ret);
			if (listed_online(cpu) != 0)
				fail("still listed online", cpu, listed_online(cpu));
			ret = cpu_online_write(cpu, "1\n");
			if (ret != 2)
				fail("online", cpu, ret);
			if (listed_online(cpu) != 1)
				fail("not listed online", cpu, listed_online(cpu));
		}
	}

	/* Every CPU is back: every busy thread runs again. */
	long before[MAX_HOGS];
	for (int i = 0; i < nhogs; i++)
		before[i] = __atomic_load_n(&passes[i], __ATOMIC_RELAXED);
	sleep_ms(500);
	for (int i = 0; i < nhogs; i++)
		if (__atomic_load_n(&passes[i], __ATOMIC_RELAXED) == before[i])
			fail("busy thread stopped", i, passes[i]);

	printf("cpuhptest: %d cycles on %d CPUs, %d busy threads\n", cycles, cpus, nhogs);
	printf("cpuhptest: %s\n", failures ? "FAILED" : "all passed");
	fflush(stdout);
	/* Exiting ends the machine: the output leaves the serial port first. */
	tcdrain(STDOUT_FILENO);
	return failures != 0;
}
