// Per-user records: what is counted per user id rather than per process.
// Credentials hold a reference to the record of their real user; the
// records live in a 128-bucket table keyed by uid, and root's record is
// static and never freed.
#pragma once

#include <tarvo/hlist.h>
#include <tarvo/percpu_counter.h>
#include <tarvo/ratelimit.h>
#include <tarvo/refcount.h>
#include <tarvo/types.h>

namespace tarvo {

struct user_record {
	refcount_t count; // drops to zero only under uid_table_lock
	percpu_counter epoll_watch_count;
	hlist_node hash_link; // in the user table, under uid_table_lock
	u32 uid;
	rate_limit_state ratelimit;
};

extern user_record root_user_record;

// The record of uid with a reference taken, created when missing; null
// when memory runs out.
[[nodiscard]] user_record* uid_user_get(u32 uid);
// The record of uid with a reference taken, or null; never creates.
[[nodiscard]] user_record* uid_user_find(u32 uid);
// Takes one more reference to a record already held.
user_record* get_uid(user_record* u);
// Drops a reference; the last one unlinks and frees the record.
void free_uid(user_record* u);

void uid_table_init();

} // namespace tarvo
