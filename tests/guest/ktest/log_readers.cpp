// Readers of the log sleep until a record is stored: a /dev/kmsg reader and
// a syslog reader, each in a kernel thread, wake with the message that the
// test prints once both wait, and a non-blocking reader gets -EAGAIN.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>

#include "../../../kernel/printk/internal.h"
#include "../../../kernel/printk/kmsg.h"
#include "ktest.h"

using namespace tarvo;

namespace {

constexpr const char* marker = "log: readers wake-up marker";

struct reader_state {
	kmsg_reader kmsg;
	char text[1024];
	long result;
	bool done;
};

long kmsg_read_into(kmsg_reader* reader, char* buf, size_t count, bool nonblock)
{
	long len = kmsg_read_record(reader, count, nonblock);
	if (len > 0)
		memcpy(buf, reader->buffers.outbuf, static_cast<size_t>(len));
	return len;
}

int kmsg_reader_thread(void* arg)
{
	auto* st = static_cast<reader_state*>(arg);
	st->result = kmsg_read_into(&st->kmsg, st->text, sizeof(st->text) - 1, false);
	WRITE_ONCE(st->done, true);
	return 0;
}

int syslog_reader_thread(void* arg)
{
	auto* st = static_cast<reader_state*>(arg);
	st->result = syslog_action_run(SYSLOG_ACTION_READ, st->text, sizeof(st->text) - 1, 0);
	WRITE_ONCE(st->done, true);
	return 0;
}

template <typename Cond>
bool wait_until(Cond cond)
{
	for (int i = 0; i < 200 && !cond(); i++)
		(void)schedule_timeout_uninterruptible(1);
	return cond();
}

bool holds_marker(const reader_state& st)
{
	return st.result > 0 && strstr(st.text, marker);
}

} // namespace

KTEST(log_readers_wait)
{
	static reader_state kmsg_st, syslog_st;
	kmsg_reader_init(&kmsg_st.kmsg);
	KEXPECT(kmsg_seek(&kmsg_st.kmsg, 0, 2) == 0); // from the end
	// The syslog reader starts where the log ends, too.
	char drain[256];
	while (syslog_action_run(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, 0) > 0)
		(void)syslog_action_run(SYSLOG_ACTION_READ, drain, sizeof(drain), 0);

	char buf[64];
	KEXPECT(kmsg_read_into(&kmsg_st.kmsg, buf, sizeof(buf), true) == -EAGAIN);

	// Held until the end, so that their states can be looked at after
	// they exit.
	task_struct* a = kthread_create(kmsg_reader_thread, &kmsg_st, "ktest-kmsg");
	task_struct* b = kthread_create(syslog_reader_thread, &syslog_st, "ktest-syslog");
	KEXPECT(!IS_ERR(a) && !IS_ERR(b));
	if (IS_ERR(a) || IS_ERR(b))
		return;
	get_task_struct(a);
	get_task_struct(b);
	(void)wake_up_process(a);
	(void)wake_up_process(b);
	// Both asleep on the readers' queue, neither finished.
	KEXPECT(wait_until([&] {
		return READ_ONCE(a->state) == TASK_INTERRUPTIBLE && READ_ONCE(b->state) == TASK_INTERRUPTIBLE &&
		       waitqueue_active(&log_readers_wait);
	}));
	KEXPECT(!READ_ONCE(kmsg_st.done) && !READ_ONCE(syslog_st.done));
	pr_info("%s\n", marker);
	KEXPECT(wait_until([&] { return READ_ONCE(kmsg_st.done) && READ_ONCE(syslog_st.done); }));
	KEXPECT(holds_marker(kmsg_st));
	KEXPECT(holds_marker(syslog_st));
	pr_info("log: readers woke with %ld and %ld bytes\n", kmsg_st.result, syslog_st.result);
	put_task_struct(a);
	put_task_struct(b);
}
