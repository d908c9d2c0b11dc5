// User counts bounded by resource limits (processes, queued signals...):
// the first level answers to the charging task's limit, each level above
// to the maximum of the namespace below it.
#include <tarvo/bug.h>
#include <tarvo/ucount.h>

namespace tarvo {

static ucounts* ucounts_parent(const ucounts* uc) { return uc->ns->ucounts; }

static long ns_rlimit_max(const user_namespace* ns, ucount_rlimit_type type)
{
	return atomic_read(&ns->rlimit_max[type]);
}

long ucounts_inc_rlimit(ucounts* uc, ucount_rlimit_type type, long v)
{
	long result = 0;
	long max = UCOUNT_UNLIMITED;
	for (ucounts* level = uc; level; level = ucounts_parent(level)) {
		long now = atomic_add_return(v, &level->rlimit[type]);
		if (now < 0 || now > max)
			result = UCOUNT_UNLIMITED;
		else if (level == uc)
			result = now;
		max = ns_rlimit_max(level->ns, type);
	}
	return result;
}

bool ucounts_sub_rlimit(ucounts* uc, ucount_rlimit_type type, long v)
{
	bool first_emptied = false;
	for (ucounts* level = uc; level; level = ucounts_parent(level)) {
		long now = atomic_sub_return(v, &level->rlimit[type]);
		WARN_ON_ONCE(now < 0);
		if (level == uc)
			first_emptied = now == 0;
	}
	return first_emptied;
}

// Uncharges one at every level from uc up to (not including) last, dropping
// the reference a level took when it went from 0 to 1.
static void dec_rlimit_put_upto(ucounts* uc, ucount_rlimit_type type, const ucounts* last)
{
	ucounts* level = uc;
	while (level != last) {
		ucounts* next = ucounts_parent(level);
		long now = atomic_dec_return(&level->rlimit[type]);
		WARN_ON_ONCE(now < 0);
		if (now == 0)
			ucounts_put(level);
		level = next;
	}
}

long ucounts_inc_rlimit_get(ucounts* uc, ucount_rlimit_type type, bool override)
{
	long result = 0;
	long max = UCOUNT_UNLIMITED;
	for (ucounts* level = uc; level; level = ucounts_parent(level)) {
		long now = atomic_inc_return(&level->rlimit[type]);
		bool refused = now < 0 || now > max;
		if (!refused && now == 1)
			refused = !ucounts_get(level);
		if (refused) {
			atomic_dec(&level->rlimit[type]);
			dec_rlimit_put_upto(uc, type, level);
			return 0;
		}
		if (level == uc)
			result = now;
		if (!override)
			max = ns_rlimit_max(level->ns, type);
	}
	return result;
}

void ucounts_dec_rlimit_put(ucounts* uc, ucount_rlimit_type type) { dec_rlimit_put_upto(uc, type, nullptr); }

bool ucounts_over_rlimit(ucounts* uc, ucount_rlimit_type type, unsigned long limit)
{
	long max = static_cast<long>(limit) < 0 ? UCOUNT_UNLIMITED : static_cast<long>(limit);
	for (ucounts* level = uc; level; level = ucounts_parent(level)) {
		long now = atomic_read(&level->rlimit[type]);
		if (now < 0 || now > max)
			return true;
		max = ns_rlimit_max(level->ns, type);
	}
	return false;
}

} // namespace tarvo
