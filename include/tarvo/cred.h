// Credentials. Every task points at two records: the objective one (what
// others see and check against the task) and the subjective one (what the
// task acts with); they are the same record unless the task overrides.
//
// Lifetime: a record is immutable once published and shared by its count.
// A change copies (prepare_creds), edits the copy and installs it
// (commit_creds). Other tasks read a task's records under RCU, so a record
// whose count drops to zero is freed after a grace period (at once when
// it never left its creator, the no-RCU flag).
#pragma once

#include <tarvo/capability.h>
#include <tarvo/rcupdate.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct user_record;
struct user_namespace;
struct ucounts;
struct group_info;

constexpr u32 INVALID_ID = 0xffffffffu;

struct cred {
	long usage; // atomic
	u32 uid, gid;
	u32 suid, sgid;
	u32 euid, egid;
	u32 fsuid, fsgid;
	unsigned int securebits;
	u64 cap_inheritable;
	u64 cap_permitted;
	u64 cap_effective;
	u64 cap_bset;
	u64 cap_ambient;
	// The real user's per-user record and usage counts (counted
	// references; the counts charge the processes). Only the initial
	// user namespace exists. The supplementary groups are a counted list,
	// null for none.
	user_record* user;
	user_namespace* user_ns;
	struct ucounts* ucounts;
	struct group_info* group_info;
	union {
		int non_rcu; // set: may be freed without a grace period
		rcu_head rcu;
	};
};

// The boot task's credentials: root with every capability.
extern cred init_cred;

[[nodiscard]] const cred* current_cred();
[[nodiscard]] const cred* current_real_cred();

[[nodiscard]] cred* prepare_creds();
[[nodiscard]] cred* prepare_kernel_cred(task_struct* task);
[[nodiscard]] cred* cred_prepare_for_exec();
[[nodiscard]] cred* cred_new_blank();
int commit_creds(cred* new_cred);
void abort_creds(cred* new_cred);
const cred* override_creds(const cred* c);
void revert_creds(const cred* old);
[[nodiscard]] const cred* get_task_cred(task_struct* task);

void __put_cred(cred* c);
inline const cred* cred_get_refs(const cred* c, long n)
{
	cred* w = const_cast<cred*>(c);
	__atomic_add_fetch(&w->usage, n, __ATOMIC_RELAXED);
	w->non_rcu = 0;
	return c;
}
inline const cred* get_cred(const cred* c) { return cred_get_refs(c, 1); }
inline void cred_put_refs(const cred* c, long n)
{
	cred* w = const_cast<cred*>(c);
	if (__atomic_sub_fetch(&w->usage, n, __ATOMIC_ACQ_REL) == 0)
		__put_cred(w);
}
inline void put_cred(const cred* c)
{
	if (c)
		cred_put_refs(c, 1);
}

// Fork and release of a task's two pointers. The copy counts the new task
// against its real user's processes; cred_process_uncount takes it off.
[[nodiscard]] int cred_copy_for_new_task(task_struct* p, u64 clone_flags);
void cred_process_uncount(task_struct* p);
void cred_release_task(task_struct* p);

// The real user is past the caller's "Max processes" soft limit (root's
// own processes never are).
[[nodiscard]] bool cred_over_process_limit(const cred* c);
// Points the usage counts at the real user's record (after a uid change):
// 0, or -EAGAIN when it cannot be made.
[[nodiscard]] int cred_refresh_ucounts(cred* c);

[[nodiscard]] int set_security_override(cred* new_cred, u32 secid);
[[nodiscard]] int set_security_override_from_ctx(cred* new_cred, const char* name);
// Whether kernel addresses may be shown to the holder of the record.
[[nodiscard]] bool kernel_address_visible(const cred* c);

// The current task holds the system-log capability and its effective
// user and group ids are its real ones (the pointer printer's test).
[[nodiscard]] bool current_may_see_kernel_addresses();

void cred_start_up();

} // namespace tarvo
