// Read-copy-update: readers run without locks inside rcu_read_lock() /
// rcu_read_unlock(); writers publish with rcu_assign_pointer() and free old
// versions only after a grace period (call_rcu(), synchronize_rcu()).
//
// The grace-period machinery is the RCU subsystem's in the image and the host
// platform layer's in tests; this header is the whole interface between them.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

struct rcu_head {
	rcu_head* next;
	void (*func)(rcu_head* head);
};

using rcu_callback_t = void (*)(rcu_head* head);

void rcu_read_lock();
void rcu_read_unlock();
bool rcu_read_lock_held();

void call_rcu(rcu_head* head, rcu_callback_t func);
void synchronize_rcu();
// Waits until every callback queued so far has run.
void rcu_barrier();

// Frees the object that holds `head` (at `offset`) after a grace period.
void kvfree_call_rcu(rcu_head* head, void* ptr);

#define kfree_rcu(ptr, field) ::tarvo::kvfree_call_rcu(&(ptr)->field, (ptr))

template <typename T>
__always_inline T* rcu_dereference(T* const& p)
{
	return __atomic_load_n(&p, __ATOMIC_CONSUME);
}

// For the updater, which holds the lock that orders writers.
template <typename T>
__always_inline T* rcu_dereference_protected(T* const& p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

template <typename T, typename V>
__always_inline void rcu_assign_pointer(T*& p, V* v)
{
	__atomic_store_n(&p, static_cast<T*>(v), __ATOMIC_RELEASE);
}

template <typename T>
__always_inline void RCU_INIT_POINTER(T*& p, T* v)
{
	__atomic_store_n(&p, v, __ATOMIC_RELAXED);
}

class RcuReadGuard {
public:
	RcuReadGuard() { rcu_read_lock(); }
	~RcuReadGuard() { rcu_read_unlock(); }
	RcuReadGuard(const RcuReadGuard&) = delete;
	RcuReadGuard& operator=(const RcuReadGuard&) = delete;
};

} // namespace tarvo
