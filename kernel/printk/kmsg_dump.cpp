// Log dumpers and their iterators.
#include <tarvo/errno.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>

#include "internal.h"

namespace tarvo {

bool always_kmsg_dump;

static LIST_HEAD(dump_list); // dump_list_lock for changes; read under RCU
static DEFINE_SPINLOCK(dump_list_lock);

int kmsg_dump_register(log_dumper* dumper)
{
	if (!dumper->dump)
		return -EINVAL;
	SpinIrqSaveGuard guard(dump_list_lock);
	if (dumper->registered)
		return -EBUSY;
	dumper->registered = true;
	list_add_tail_rcu(&dumper->list, &dump_list);
	return 0;
}

int kmsg_dump_unregister(log_dumper* dumper)
{
	int err = -EINVAL;
	{
		SpinIrqSaveGuard guard(dump_list_lock);
		if (dumper->registered) {
			dumper->registered = false;
			list_del_rcu(&dumper->list);
			err = 0;
		}
	}
	synchronize_rcu();
	return err;
}

const char* kmsg_dump_reason_str(int reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

void kmsg_dump_with_desc(int reason, const char* description)
{
	kmsg_dump_detail detail{ reason, description };
	log_dumper* dumper;
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		int limit = dumper->max_reason;
		if (!limit)
			limit = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > limit)
			continue;
		dumper->dump(dumper, &detail);
	}
}

void kmsg_dump_rewind(log_dump_cursor* iter)
{
	iter->cur_seq = syslog_clear_seq_read();
	iter->next_seq = log_ring_next_seq(log_current_ring);
}

static void raise_to_clear_seq(log_dump_cursor* iter)
{
	u64 clear = syslog_clear_seq_read();
	if (iter->cur_seq < clear)
		iter->cur_seq = clear;
}

bool kmsg_dump_get_line(log_dump_cursor* iter, bool syslog, char* line, size_t size, size_t* len)
{
	raise_to_clear_seq(iter);
	bool time = print_time_stamps;
	log_record_info info;
	size_t length = 0;
	bool found;
	if (line) {
		log_record rec{ &info, line, static_cast<u32>(size) };
		found = log_ring_read_valid(log_current_ring, iter->cur_seq, &rec);
		if (found)
			length = log_format_console_lines(line, static_cast<u32>(size), info, syslog, time);
	} else {
		unsigned int lines;
		found = log_ring_read_valid_info(log_current_ring, iter->cur_seq, &info, &lines);
		if (found)
			length = log_console_lines_size(info, lines, syslog, time);
	}
	if (found)
		iter->cur_seq = info.seq + 1;
	if (len)
		*len = length;
	return found;
}

bool kmsg_dump_get_buffer(log_dump_cursor* iter, bool syslog, char* buf, size_t size, size_t* len_out)
{
	size_t len = 0;
	bool time = print_time_stamps;
	log_record_info info;
	unsigned int lines;
	bool result = false;

	if (!buf || !size)
		goto out;
	raise_to_clear_seq(iter);
	if (log_ring_read_valid_info(log_current_ring, iter->cur_seq, &info, nullptr) && info.seq > iter->cur_seq)
		iter->cur_seq = info.seq; // records were lost
	if (iter->cur_seq >= iter->next_seq)
		goto out;

	{
		// Find the oldest record from which the rest up to next_seq fits.
		u64 total = 0;
		for (u64 seq = iter->cur_seq;
		     seq < iter->next_seq && log_ring_read_valid_info(log_current_ring, seq, &info, &lines);
		     seq = info.seq + 1) {
			if (info.seq >= iter->next_seq)
				break;
			total += log_console_lines_size(info, lines, syslog, time);
		}
		u64 first = iter->cur_seq;
		for (; first < iter->next_seq && log_ring_read_valid_info(log_current_ring, first, &info, &lines);
		     first = info.seq + 1) {
			if (total <= size - 1 || info.seq >= iter->next_seq)
				break;
			total -= log_console_lines_size(info, lines, syslog, time);
		}

		// Not even the newest record fits: report nothing rather than an
		// empty block that would never move the cursor.
		if (first >= iter->next_seq)
			goto out;

		u64 seq = first;
		log_record rec{ &info, buf, static_cast<u32>(size) };
		while (seq < iter->next_seq) {
			rec.text = buf + len;
			rec.text_capacity = static_cast<u32>(size - len);
			if (!log_ring_read_valid(log_current_ring, seq, &rec) || info.seq >= iter->next_seq)
				break;
			len += log_format_console_lines(buf + len, static_cast<u32>(size - len), info, syslog, time);
			seq = info.seq + 1;
		}
		iter->next_seq = first;
		result = true;
	}
out:
	if (len_out)
		*len_out = len;
	return result;
}

} // namespace tarvo
