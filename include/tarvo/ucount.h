// User counts: per (user namespace, uid) usage counters.
//
// A record counts how much of four resource-limit quantities (processes
// first) the user's tasks use. Every charge is made at each level of the
// namespace chain, from the user's namespace up to the initial one (each
// namespace's `ucounts` is its owner's record one level up), and each
// level has its own maxima.
//
// Lifetime: records live in one hash table; credentials hold a counted
// reference to the record of their real user. The last reference is
// dropped under the table lock, so a record found in the table always has
// a positive count. The initial namespace's root record is static.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/hlist.h>
#include <tarvo/types.h>

namespace tarvo {

// Quantities bounded by a resource limit of the charging task.
enum ucount_rlimit_type : int {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
	UCOUNT_RLIMIT_COUNTS,
};

// The bound of an unlimited quantity and the mark of a refused charge.
constexpr long UCOUNT_UNLIMITED = 0x7fffffffffffffffL;

struct ucounts;

struct user_namespace {
	// The owner's record in the parent namespace; null for the initial one.
	struct ucounts* ucounts;
	atomic_long_t rlimit_max[UCOUNT_RLIMIT_COUNTS];
};

// The only namespace this system has.
extern user_namespace init_user_ns;

struct ucounts {
	hlist_node node; // in the table, under its lock
	user_namespace* ns;
	u32 uid;
	atomic_t count;
	atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

// Root's record in the initial namespace; the boot credentials hold it.
extern ucounts init_ucounts;

[[nodiscard]] ucounts* ucounts_lookup_or_create(user_namespace* ns, u32 uid);
// One more reference, or null when the count would overflow.
[[nodiscard]] ucounts* ucounts_get(ucounts* uc);
void ucounts_put(ucounts* uc);

// The first level's new value, or UCOUNT_UNLIMITED when any level
// overflowed or went past the maximum of the namespace below it.
long ucounts_inc_rlimit(ucounts* uc, ucount_rlimit_type type, long v);
// Whether the first level reached 0.
bool ucounts_sub_rlimit(ucounts* uc, ucount_rlimit_type type, long v);
// Charges one, taking a reference on each level that goes from 0 to 1 (so
// a charged count keeps its record): the first level's new value, or 0
// (nothing charged) on refusal. override lifts the namespace maxima.
[[nodiscard]] long ucounts_inc_rlimit_get(ucounts* uc, ucount_rlimit_type type, bool override);
void ucounts_dec_rlimit_put(ucounts* uc, ucount_rlimit_type type);
// Whether any level is past its bound: the given limit (all ones is
// unlimited) at the first level, the namespace maxima above.
[[nodiscard]] bool ucounts_over_rlimit(ucounts* uc, ucount_rlimit_type type, unsigned long limit);

// Start-up: the initial namespace's maxima (unlimited) and root's record
// in the table.
void ucounts_init();

} // namespace tarvo
