// Hash-list heads whose bit 0 is the chain's lock, so a large hash table
// costs one word per bucket. Readers walk chains without the lock (under
// RCU) and mask the bit; writers take it by spinning on the bit.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/types.h>
#include <asm/processor.h>

namespace tarvo {

struct hlist_bl_node {
	hlist_bl_node* next;
	hlist_bl_node** pprev;
};

struct hlist_bl_head {
	hlist_bl_node* first; // bit 0: the chain lock
};

constexpr uintptr_t HLIST_BL_LOCK = 1;

inline void INIT_HLIST_BL_HEAD(hlist_bl_head* h) { h->first = nullptr; }
inline void INIT_HLIST_BL_NODE(hlist_bl_node* n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}
[[nodiscard]] inline bool hlist_bl_unhashed(const hlist_bl_node* n) { return !READ_ONCE(n->pprev); }

[[nodiscard]] inline hlist_bl_node* hlist_bl_first(const hlist_bl_head* h)
{
	return reinterpret_cast<hlist_bl_node*>(uintptr_t(READ_ONCE(h->first)) & ~HLIST_BL_LOCK);
}

inline void hlist_bl_lock(hlist_bl_head* h)
{
	auto* word = reinterpret_cast<uintptr_t*>(&h->first);
	while (__atomic_fetch_or(word, HLIST_BL_LOCK, __ATOMIC_ACQUIRE) & HLIST_BL_LOCK) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED) & HLIST_BL_LOCK)
			cpu_relax();
	}
}

inline void hlist_bl_unlock(hlist_bl_head* h)
{
	auto* word = reinterpret_cast<uintptr_t*>(&h->first);
	__atomic_fetch_and(word, ~HLIST_BL_LOCK, __ATOMIC_RELEASE);
}

// Store a new first node, keeping the lock bit (held by the caller).
inline void hlist_bl_set_first(hlist_bl_head* h, hlist_bl_node* n)
{
	__atomic_store_n(&h->first, reinterpret_cast<hlist_bl_node*>(uintptr_t(n) | HLIST_BL_LOCK),
			 __ATOMIC_RELEASE);
}

// Adds n at the head; the chain lock is held. Readers under RCU see either
// the old chain or the new one with n fully set up.
inline void hlist_bl_add_head_rcu(hlist_bl_node* n, hlist_bl_head* h)
{
	hlist_bl_node* first = hlist_bl_first(h);
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	hlist_bl_set_first(h, n);
}

// Unlinks n (chain lock held); n->next stays so RCU readers can go on.
// The back-link is cleared: the node reads as unhashed.
inline void hlist_bl_del_rcu(hlist_bl_node* n)
{
	hlist_bl_node* next = n->next;
	hlist_bl_node** pprev = n->pprev;
	if (pprev == nullptr)
		return;
	// When n was first, *pprev is the head's word and carries the held lock
	// bit; a node's next link never has bit 0 set.
	uintptr_t lockbit = uintptr_t(*pprev) & HLIST_BL_LOCK;
	__atomic_store_n(pprev, reinterpret_cast<hlist_bl_node*>(uintptr_t(next) | lockbit), __ATOMIC_RELEASE);
	if (next)
		next->pprev = pprev;
	WRITE_ONCE(n->pprev, nullptr);
}

} // namespace tarvo
