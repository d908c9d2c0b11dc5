// Credential records: copy, install, override, share and free; the
// capability check.
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/groups.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/rlimit.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/ucount.h>
#include <tarvo/user_record.h>

namespace tarvo {

static kmem_cache* cred_cache;

cred init_cred = {
	.usage = 4,
	.uid = 0,
	.gid = 0,
	.suid = 0,
	.sgid = 0,
	.euid = 0,
	.egid = 0,
	.fsuid = 0,
	.fsgid = 0,
	.securebits = 0,
	.cap_inheritable = 0,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = 0,
	.user = &root_user_record,
	.user_ns = &init_user_ns,
	.ucounts = &init_ucounts,
	.group_info = nullptr,
	.non_rcu = 0,
};

// The system-log view of kernel pointers: 0 lets them through only to
// the privileged while performance events are restricted (the default).
static int perf_event_paranoid = 2;

void cred_start_up()
{
	cred_cache = kmem_cache_create("cred", sizeof(cred), alignof(cred), SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}

const cred* current_cred() { return rcu_dereference(get_current()->cred); }
const cred* current_real_cred() { return rcu_dereference(get_current()->real_cred); }

// --- Freeing -------------------------------------------------------------------------

static void cred_free(cred* c)
{
	long usage = __atomic_load_n(&c->usage, __ATOMIC_ACQUIRE);
	if (usage != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", c, usage);
	free_uid(c->user);
	put_group_info(c->group_info);
	if (c->ucounts)
		ucounts_put(c->ucounts);
	kmem_cache_free(cred_cache, c);
}

static void cred_free_rcu(rcu_head* head) { cred_free(entry_of(head, cred, rcu)); }

void __put_cred(cred* c)
{
	BUG_ON(__atomic_load_n(&c->usage, __ATOMIC_ACQUIRE) != 0);
	BUG_ON(c == get_current()->cred || c == get_current()->real_cred);
	BUG_ON(c == &init_cred);
	if (c->non_rcu)
		cred_free(c);
	else
		call_rcu(&c->rcu, cred_free_rcu);
}

// --- Copies --------------------------------------------------------------------------

cred* cred_new_blank()
{
	auto* c = static_cast<cred*>(kmem_cache_alloc_noprof(cred_cache, GFP_KERNEL | __GFP_ZERO));
	if (!c)
		return nullptr;
	c->usage = 1;
	c->ucounts = ucounts_get(&init_ucounts);
	if (!c->ucounts) {
		kmem_cache_free(cred_cache, c);
		return nullptr;
	}
	c->user = get_uid(&root_user_record);
	c->user_ns = &init_user_ns;
	return c;
}

static cred* cred_copy_of(const cred* old)
{
	auto* c = static_cast<cred*>(kmem_cache_alloc_noprof(cred_cache, GFP_KERNEL));
	if (!c)
		return nullptr;
	memcpy(c, old, sizeof(*c));
	c->usage = 1;
	c->non_rcu = 0;
	if (c->ucounts && !ucounts_get(c->ucounts)) {
		kmem_cache_free(cred_cache, c);
		return nullptr;
	}
	if (c->user)
		get_uid(c->user);
	if (c->group_info)
		(void)get_group_info(c->group_info);
	return c;
}

cred* prepare_creds() { return cred_copy_of(get_current()->cred); }

cred* prepare_kernel_cred(task_struct* task)
{
	if (WARN_ON_ONCE(!task))
		return nullptr;
	const cred* old = get_task_cred(task);
	cred* c = cred_copy_of(old);
	put_cred(old);
	return c;
}

cred* cred_prepare_for_exec()
{
	cred* c = prepare_creds();
	if (!c)
		return nullptr;
	c->suid = c->fsuid = c->euid;
	c->sgid = c->fsgid = c->egid;
	return c;
}

void abort_creds(cred* new_cred)
{
	BUG_ON(__atomic_load_n(&new_cred->usage, __ATOMIC_ACQUIRE) < 1);
	put_cred(new_cred);
}

// --- Installing ----------------------------------------------------------------------

int commit_creds(cred* new_cred)
{
	task_struct* t = get_current();
	const cred* old = t->real_cred;
	BUG_ON(t->cred != old);
	BUG_ON(__atomic_load_n(&new_cred->usage, __ATOMIC_ACQUIRE) < 1);
	(void)get_cred(new_cred);
	// Dumpability and the parent-death signal follow identity changes
	// once address spaces and signals exist. The process moves to the
	// new user's count (charged first, so it is never counted nowhere).
	const bool user_changed = new_cred->user != old->user || new_cred->user_ns != old->user_ns;
	if (user_changed)
		ucounts_inc_rlimit(new_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	rcu_assign_pointer(t->real_cred, static_cast<const cred*>(new_cred));
	rcu_assign_pointer(t->cred, static_cast<const cred*>(new_cred));
	if (user_changed)
		ucounts_sub_rlimit(old->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	cred_put_refs(old, 2);
	return 0;
}

const cred* override_creds(const cred* c)
{
	task_struct* t = get_current();
	const cred* old = t->cred;
	(void)get_cred(c);
	rcu_assign_pointer(t->cred, c);
	return old;
}

void revert_creds(const cred* old)
{
	task_struct* t = get_current();
	const cred* overriding = t->cred;
	rcu_assign_pointer(t->cred, old);
	put_cred(overriding);
}

const cred* get_task_cred(task_struct* task)
{
	rcu_read_lock();
	const cred* c;
	for (;;) {
		c = rcu_dereference(task->real_cred);
		BUG_ON(!c);
		cred* w = const_cast<cred*>(c);
		long usage = __atomic_load_n(&w->usage, __ATOMIC_RELAXED);
		bool taken = false;
		while (usage && !taken)
			taken = __atomic_compare_exchange_n(&w->usage, &usage, usage + 1, false, __ATOMIC_ACQ_REL,
							    __ATOMIC_RELAXED);
		if (taken)
			break; // else it is being freed: read the pointer again
	}
	const_cast<cred*>(c)->non_rcu = 0;
	rcu_read_unlock();
	return c;
}

// --- Tasks ---------------------------------------------------------------------------

constexpr u64 CL_THREAD_FLAG = 0x00010000;
constexpr u64 CL_NEW_USER_NS_FLAG = 0x10000000;

int cred_copy_for_new_task(task_struct* p, u64 clone_flags)
{
	if (clone_flags & CL_THREAD_FLAG) {
		p->real_cred = cred_get_refs(get_current()->cred, 2);
		p->cred = p->real_cred;
	} else {
		// User namespaces do not exist.
		if (clone_flags & CL_NEW_USER_NS_FLAG)
			return -EINVAL;
		cred* c = prepare_creds();
		if (!c)
			return -ENOMEM;
		c->usage = 2;
		p->real_cred = c;
		p->cred = c;
	}
	ucounts_inc_rlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

void cred_process_uncount(task_struct* p) { ucounts_sub_rlimit(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1); }

bool cred_over_process_limit(const cred* c)
{
	return c->user != &root_user_record &&
	       ucounts_over_rlimit(c->ucounts, UCOUNT_RLIMIT_NPROC, task_rlimit(RLIMIT_NPROC).cur);
}

int cred_refresh_ucounts(cred* c)
{
	if (c->ucounts->ns == c->user_ns && c->ucounts->uid == c->uid)
		return 0;
	ucounts* fresh = ucounts_lookup_or_create(c->user_ns, c->uid);
	if (!fresh)
		return -EAGAIN;
	ucounts_put(c->ucounts);
	c->ucounts = fresh;
	return 0;
}

void cred_release_task(task_struct* p)
{
	const cred* real = p->real_cred;
	const cred* subjective = p->cred;
	p->real_cred = nullptr;
	p->cred = nullptr;
	if (!real)
		return;
	if (real == subjective) {
		cred_put_refs(real, 2);
		return;
	}
	put_cred(real);
	put_cred(subjective);
}

// --- Security hooks and checks -------------------------------------------------------

// There is no security module: no override to make.
int set_security_override(cred*, u32) { return 0; }
int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

static bool cred_has_cap(const cred* c, int cap) { return (c->cap_effective >> cap) & 1; }

bool kernel_address_visible(const cred* c)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		if (READ_ONCE(perf_event_paranoid) <= 1)
			return true;
		[[fallthrough]];
	case 1:
		return cred_has_cap(c, CAP_SYSLOG);
	default:
		return false;
	}
}

// For the pointer printer: the system-log capability, with unchanged ids.
bool current_may_see_kernel_addresses()
{
	const cred* c = current_cred();
	return cred_has_cap(c, CAP_SYSLOG) && c->euid == c->uid && c->egid == c->gid;
}

} // namespace tarvo
