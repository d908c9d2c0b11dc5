/* The clock and time-of-day calls: every clock reads, the coarse ones at
 * tick resolution, invalid ids are refused, sleeps last as long as asked,
 * an interrupted sleep reports what was left, and the time of day moves. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static long long ns_of(struct timespec ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

static long long now_ns(clockid_t id)
{
	struct timespec ts;
	if (syscall(SYS_clock_gettime, id, &ts) != 0)
		return -1;
	return ns_of(ts);
}

static void on_usr1(int sig) { (void)sig; }

int main(void)
{
	const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE,
				    CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME, CLOCK_TAI};
	int all_read = 1;
	for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++)
		all_read &= now_ns(clocks[i]) > 0;
	check(all_read, "every clock reads");

	struct timespec res;
	check(syscall(SYS_clock_getres, CLOCK_MONOTONIC_COARSE, &res) == 0 && ns_of(res) == 10000000,
	      "coarse resolution is one tick");
	check(syscall(SYS_clock_getres, CLOCK_MONOTONIC, NULL) == 0, "resolution without a destination");
	check(syscall(SYS_clock_gettime, 10, &res) == -1 && errno == EINVAL, "clock 10 is invalid");
	check(syscall(SYS_clock_gettime, 12, &res) == -1 && errno == EINVAL, "clock 12 is invalid");
	struct timespec short_sleep = {0, 1000000};
	check(syscall(SYS_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, &short_sleep, NULL) == -1 && errno == EOPNOTSUPP,
	      "no sleeping on a thread's CPU clock");
	check(syscall(SYS_clock_settime, CLOCK_MONOTONIC, &short_sleep) == -1 && errno == EINVAL,
	      "the monotonic clock cannot be set");
	struct timespec bad = {0, 1000000000};
	check(syscall(SYS_nanosleep, &bad, NULL) == -1 && errno == EINVAL, "a request of 10^9 ns is invalid");
	check(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, (void*)0xffff800000000000UL) == -1 && errno == EFAULT,
	      "a kernel address is refused");

	long long t0 = now_ns(CLOCK_MONOTONIC);
	struct timespec req = {0, 200000000};
	check(nanosleep(&req, NULL) == 0, "nanosleep 200 ms");
	long long slept = now_ns(CLOCK_MONOTONIC) - t0;
	check(slept >= 200000000, "nanosleep lasted at least 200 ms");

	/* The tick count follows the clock across an idle sleep (100 per second;
	 * a tick delayed by a busy host may lag a few behind). */
	struct tms tm;
	clock_t ticks0 = times(&tm);
	long long m0 = now_ns(CLOCK_MONOTONIC);
	struct timespec half = {0, 500000000};
	check(nanosleep(&half, NULL) == 0, "nanosleep 500 ms");
	long long ticked = (long long)(times(&tm) - ticks0), clock_ticks = (now_ns(CLOCK_MONOTONIC) - m0) / 10000000;
	check(clock_ticks >= 50 && ticked >= clock_ticks - 10 && ticked <= clock_ticks + 10,
	      "jiffies follow the clock across a sleep");

	/* A relative sleep on the wall clock lasts as asked although a child
	 * sets the wall clock an hour ahead meanwhile. */
	pid_t setter = fork();
	if (setter == 0) {
		struct timespec d = {0, 100000000};
		nanosleep(&d, NULL);
		struct timeval ahead;
		gettimeofday(&ahead, NULL);
		ahead.tv_sec += 3600;
		settimeofday(&ahead, NULL);
		_exit(0);
	}
	struct timespec wall_sleep = {0, 400000000};
	m0 = now_ns(CLOCK_MONOTONIC);
	check(clock_nanosleep(CLOCK_REALTIME, 0, &wall_sleep, NULL) == 0 &&
		      now_ns(CLOCK_MONOTONIC) - m0 >= 400000000,
	      "a relative wall-clock sleep ignores the clock being set");
	waitpid(setter, NULL, 0);

	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_nsec += 100000000;
	if (until.tv_nsec >= 1000000000) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000;
	}
	check(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == 0 &&
		      now_ns(CLOCK_MONOTONIC) >= ns_of(until),
	      "an absolute sleep ends at its time");

	/* A child, which finds its parent by getppid, interrupts a 5 s sleep:
	 * EINTR and the rest reported. */
	signal(SIGUSR1, on_usr1);
	pid_t parent = getpid();
	pid_t child = fork();
	if (child == 0) {
		struct timespec d = {0, 300000000};
		nanosleep(&d, NULL);
		if (getppid() == parent) /* the signal only comes from a child that knows its parent */
			kill(parent, SIGUSR1);
		_exit(0);
	}
	struct timespec longer = {5, 0}, left = {0, 0};
	int r = nanosleep(&longer, &left);
	check(r == -1 && errno == EINTR, "a signal interrupts the sleep");
	check(ns_of(left) > 0 && ns_of(left) < 5000000000LL, "the time left is reported");
	waitpid(child, NULL, 0);

	struct timeval tv;
	time_t before = time(NULL);
	check(gettimeofday(&tv, NULL) == 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000 && tv.tv_sec >= before,
	      "gettimeofday agrees with time");
	struct timezone tz = {901, 0};
	check(settimeofday(NULL, &tz) == -1 && errno == EINVAL, "a zone of 901 minutes west is refused");
	struct timeval later = {tv.tv_sec + 3600, 0};
	check(settimeofday(&later, NULL) == 0 && time(NULL) >= later.tv_sec, "root sets the time of day");

	if (failures) {
		printf("clocktest: %d failed\n", failures);
		return 1;
	}
	printf("clocktest: all passed\n");
	return 0;
}
