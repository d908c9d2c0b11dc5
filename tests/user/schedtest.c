/* The scheduler's calls from user mode: membarrier's command table, its
 * registrations across threads and their loss at exec; the affinity query. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int failures;

static long membarrier(int cmd, unsigned int flags) { return syscall(SYS_membarrier, cmd, flags, 0); }

/* expect >= 0: the result; expect < 0: -1 with errno -expect. */
static void check(const char *what, long got, long expect)
{
	long seen = got < 0 ? -errno : got;
	if (seen != expect) {
		printf("check %s: got %ld, want %ld\n", what, seen, expect);
		failures++;
	}
}

static volatile int spin_stop, spinners_done;

/* Joined by a count, not pthread_join: the futex calls are not built. */
static void *spinner(void *arg)
{
	(void)arg;
	while (!spin_stop)
		;
	__atomic_fetch_add(&spinners_done, 1, __ATOMIC_SEQ_CST);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "after-exec")) {
		check("registrations after exec", membarrier(0x200, 0), 0);
		check("private expedited after exec", membarrier(8, 0), -EPERM);
		printf(failures ? "schedtest: FAILED\n" : "schedtest: membarrier after exec: ok\n");
		return failures != 0;
	}
	static const struct {
		const char *what;
		int cmd;
		unsigned int flags;
		long expect;
	} rows[] = {
		{ "query", 0, 0, 0x27F },
		{ "query with flags", 0, 1, -EINVAL },
		{ "private expedited unregistered", 8, 0, -EPERM },
		{ "sync core unregistered", 0x20, 0, -EPERM },
		{ "private expedited with flags", 8, 1, -EINVAL },
		{ "rseq command", 0x80, 0, -EINVAL },
		{ "rseq register", 0x100, 0, -EINVAL },
		{ "two commands at once", 3, 0, -EINVAL },
		{ "global", 1, 0, 0 },
		{ "global expedited, nobody registered", 2, 0, 0 },
		{ "no registrations yet", 0x200, 0, 0 },
		{ "register private expedited", 0x10, 0, 0 },
		{ "register again", 0x10, 0, 0 },
		{ "private expedited, one thread", 8, 0, 0 },
		{ "registrations", 0x200, 0, 0x10 },
		{ "register global expedited", 4, 0, 0 },
		{ "registrations", 0x200, 0, 0x14 },
		{ "register sync core", 0x40, 0, 0 },
		{ "sync core", 0x20, 0, 0 },
		{ "registrations", 0x200, 0, 0x54 },
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		check(rows[i].what, membarrier(rows[i].cmd, rows[i].flags), rows[i].expect);

	/* Affinity: whole 8-byte words covering every CPU; the first program
	 * may run on the boot CPU. */
	unsigned long mask[8];
	memset(mask, 0xff, sizeof(mask));
	check("affinity, 8 bytes", syscall(SYS_sched_getaffinity, 0, 8, mask), 8);
	check("affinity includes CPU 0", (long)(mask[0] & 1), 1);
	check("affinity, 64 bytes", syscall(SYS_sched_getaffinity, 0, 64, mask), 8);
	check("affinity, 4 bytes", syscall(SYS_sched_getaffinity, 0, 4, mask), -EINVAL);
	check("affinity, 12 bytes", syscall(SYS_sched_getaffinity, 0, 12, mask), -EINVAL);
	check("affinity of pid 1", syscall(SYS_sched_getaffinity, 1, 8, mask), 8);
	check("affinity of no task", syscall(SYS_sched_getaffinity, 99999, 8, mask), -ESRCH);
	check("affinity to a bad address", syscall(SYS_sched_getaffinity, 0, 8, (void *)8), -EFAULT);

	/* With threads running (on other CPUs where there are some), the
	 * barriers reach them and return. */
	pthread_t t[3];
	for (int i = 0; i < 3; i++)
		pthread_create(&t[i], NULL, spinner, NULL);
	for (int i = 0; i < 100; i++) {
		check("private expedited, threads", membarrier(8, 0), 0);
		check("global expedited, threads", membarrier(2, 0), 0);
		check("sync core, threads", membarrier(0x20, 0), 0);
	}
	spin_stop = 1;
	while (__atomic_load_n(&spinners_done, __ATOMIC_SEQ_CST) < 3)
		sched_yield();
	if (failures) {
		printf("schedtest: FAILED\n");
		return 1;
	}
	printf("schedtest: membarrier: ok\n");
	fflush(stdout);
	execl("/bin/schedtest", "schedtest", "after-exec", (char *)NULL);
	printf("schedtest: exec failed\n");
	return 1;
}
