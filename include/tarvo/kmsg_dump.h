// Log dumpers: callbacks that save the log somewhere persistent when the
// system panics, oopses or shuts down. Each dumper pulls the log through
// its own iterator, which never disturbs other readers.
//
// Lifetime: the record belongs to its driver; after kmsg_dump_unregister
// returns no dump call still runs it.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

enum kmsg_dump_reason : int {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
	KMSG_DUMP_MAX = 5,
};

struct kmsg_dump_detail {
	int reason;
	const char* description;
};

struct log_dumper {
	list_links list; // dumper list (dump_list_lock)
	void (*dump)(log_dumper* dumper, kmsg_dump_detail* detail);
	int max_reason;
	bool registered;
};

struct log_dump_cursor {
	u64 cur_seq;  // oldest record still to return by line
	u64 next_seq; // one past the newest record still to return by block
};

extern bool always_kmsg_dump;

[[nodiscard]] int kmsg_dump_register(log_dumper* dumper);
[[nodiscard]] int kmsg_dump_unregister(log_dumper* dumper);
const char* kmsg_dump_reason_str(int reason);
void kmsg_dump_rewind(log_dump_cursor* iter);
bool kmsg_dump_get_line(log_dump_cursor* iter, bool syslog, char* line, size_t size, size_t* len);
bool kmsg_dump_get_buffer(log_dump_cursor* iter, bool syslog, char* buf, size_t size, size_t* len);
void kmsg_dump_with_desc(int reason, const char* description);
inline void kmsg_dump(int reason) { kmsg_dump_with_desc(reason, nullptr); }

} // namespace tarvo
