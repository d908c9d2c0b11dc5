// The XArray: an automatically resizing array of pointer-sized entries
// indexed by unsigned long, kept as a radix tree of 64-slot nodes with three
// mark bits per slot.
//
// Readers run under RCU without locks and restart when they meet the retry
// entry; writers hold `xarray::lock`. Nodes are published only once fully
// built (release stores of slots and head) and are freed after a grace
// period, so a reader may keep walking a node that a writer just detached.
//
// This header also fixes the entry encoding shared with the radix tree and
// the maple tree: low bits 00 are pointers, bit 0 set marks a value entry
// (v * 2 + 1), low bits 10 mark internal entries (v * 4 + 2): node
// references, the retry and zero entries, and error values.
#pragma once

#include <tarvo/bug.h>
#include <tarvo/compiler.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/gfp_types.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct kmem_cache;
struct list_lru;

// ---- Entry encoding -------------------------------------------------------

__always_inline void* xa_mk_value(unsigned long v) { return reinterpret_cast<void*>((v << 1) | 1); }
__always_inline unsigned long xa_to_value(const void* entry) { return reinterpret_cast<unsigned long>(entry) >> 1; }
__always_inline bool xa_is_value(const void* entry) { return reinterpret_cast<unsigned long>(entry) & 1; }

__always_inline void* xa_mk_internal(unsigned long v) { return reinterpret_cast<void*>((v << 2) | 2); }
__always_inline unsigned long xa_to_internal(const void* entry) { return reinterpret_cast<unsigned long>(entry) >> 2; }
__always_inline bool xa_is_internal(const void* entry) { return (reinterpret_cast<unsigned long>(entry) & 3) == 2; }

// A slot that readers must not trust: they walk again.
inline void* const XA_RETRY_ENTRY = reinterpret_cast<void*>(0x402UL);
// Occupies an index but reads as NULL through the normal operations.
inline void* const XA_ZERO_ENTRY = reinterpret_cast<void*>(0x406UL);

__always_inline bool xa_is_retry(const void* entry) { return entry == XA_RETRY_ENTRY; }
__always_inline bool xa_is_zero(const void* entry) { return entry == XA_ZERO_ENTRY; }

// Internal entries up to the retry entry belong to the data structures; the
// normal store operations refuse them.
__always_inline bool xa_is_advanced(const void* entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) <= 0x402;
}

__always_inline bool xa_is_err(const void* entry)
{
	return unlikely(xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) >= 0xffffffffffffc006UL);
}

// The negative error number carried by an error entry (0 for other entries).
__always_inline int xa_err(const void* entry)
{
	if (xa_is_err(entry))
		return static_cast<int>(reinterpret_cast<long>(entry) >> 2);
	return 0;
}

__always_inline void* XA_ERROR(long error) { return reinterpret_cast<void*>((error << 2) | 2); }

// ---- Records -------------------------------------------------------------

using xa_mark_t = unsigned int;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
// Mark 0 of an allocating array: the index is free.
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;
// Filter value of xa_find and friends meaning "any present entry".
constexpr xa_mark_t XA_PRESENT = 3;
constexpr unsigned int XA_MAX_MARKS = 3;

constexpr unsigned int XA_CHUNK_SHIFT = 6;
constexpr unsigned int XA_CHUNK_SIZE = 1U << XA_CHUNK_SHIFT;
constexpr unsigned long XA_CHUNK_MASK = XA_CHUNK_SIZE - 1;

// Attribute bits and mark summaries of `xarray::flags`.
namespace xa_flag {
constexpr u32 irq_lock = 0x1;
constexpr u32 bh_lock = 0x2;
constexpr u32 free_tracking = 0x4;
constexpr u32 index0_busy = 0x8;
constexpr u32 cyclic_wrapped = 0x10;
constexpr u32 charged = 0x20;
constexpr u32 mark(xa_mark_t m) { return 0x1000000U << m; }
constexpr u32 mark_mask = 0x7000000;
// An array that allocates indices, from 0 or from 1.
constexpr u32 alloc = free_tracking | mark(XA_FREE_MARK);
constexpr u32 alloc1 = free_tracking | index0_busy;
} // namespace xa_flag

struct xarray {
	spinlock_t lock; // serialises writers
	u32 flags;	 // under `lock`; readers test mark summaries with one load
	void* head;	 // under `lock`; published with release stores
};

// A link of the user's list of nodes (the page cache keeps nodes holding only
// shadow entries on one). Points to itself while the node is on no list.
struct xa_user_link {
	xa_user_link* next;
	xa_user_link* prev;
};

// Lifetime: created by a writer under the array lock, published by a release
// store of its reference; detached under the lock, then `array` is set to
// XA_RCU_FREE and the node goes back to its cache after a grace period,
// cleared. Readers may see a detached node until then; its entries have been
// replaced by the retry entry where it matters.
struct radix_tree_node {
	u8 shift;	      // index bits below this node
	u8 offset;	      // slot in the parent
	u8 count;	      // non-NULL slots
	u8 value_count;	      // value entries among them
	radix_tree_node* parent; // NULL at the top
	xarray* array;	      // owner; XA_RCU_FREE once queued for freeing
	union {
		xa_user_link user_list;
		rcu_head rcu;
	};
	void* slots[XA_CHUNK_SIZE];
	u64 marks[XA_MAX_MARKS];
};
static_assert(sizeof(radix_tree_node) == 576);

using xa_node = radix_tree_node;
using xa_update_node_t = void (*)(xa_node* node);

inline xarray* const XA_RCU_FREE = reinterpret_cast<xarray*>(1UL);

// The node cache "radix_tree_node", created at start-up.
extern kmem_cache* radix_tree_node_cachep;

// Codes held in `xarray_state::node` besides real nodes and error entries.
inline xa_node* const XAS_BOUNDS = reinterpret_cast<xa_node*>(1UL);
inline xa_node* const XAS_RESTART = reinterpret_cast<xa_node*>(3UL);

struct xarray_state {
	xarray* array;
	unsigned long index;
	u8 shift;    // 0: single-index entries only
	u8 siblings; // 0: single-index entries only
	u8 offset;
	xa_node* node;
	xa_node* spare_node;
	xa_update_node_t update_fn;
	list_lru* lru;
};

#define XA_STATE(name, xa, idx) ::tarvo::xarray_state name = ::tarvo::xas_init_state((xa), (idx))

inline xarray_state xas_init_state(xarray* xa, unsigned long index)
{
	return xarray_state{xa, index, 0, 0, 0, XAS_RESTART, nullptr, nullptr, nullptr};
}

struct xa_limit {
	u32 max;
	u32 min;
};

constexpr xa_limit XA_LIMIT(u32 min, u32 max) { return xa_limit{max, min}; }
constexpr xa_limit xa_limit_32b = XA_LIMIT(0, 0xffffffffU);
constexpr xa_limit xa_limit_31b = XA_LIMIT(0, 0x7fffffffU);

// ---- Small helpers --------------------------------------------------------

inline void xa_init_flags(xarray* xa, u32 flags)
{
	spin_lock_init(&xa->lock);
	xa->flags = flags;
	xa->head = nullptr;
}

inline void xa_init(xarray* xa) { xa_init_flags(xa, 0); }

__always_inline bool xa_is_node(const void* entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) > 4096;
}

__always_inline xa_node* xa_to_node(const void* entry)
{
	return reinterpret_cast<xa_node*>(reinterpret_cast<unsigned long>(entry) - 2);
}

__always_inline void* xa_mk_node(const xa_node* node)
{
	return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(node) | 2);
}

__always_inline bool xa_marked(const xarray* xa, xa_mark_t mark)
{
	return READ_ONCE(xa->flags) & xa_flag::mark(mark);
}

inline bool xa_empty(const xarray* xa) { return READ_ONCE(xa->head) == nullptr; }

__always_inline bool xas_invalid(const xarray_state* xas) { return reinterpret_cast<unsigned long>(xas->node) & 3; }
__always_inline bool xas_valid(const xarray_state* xas) { return !xas_invalid(xas); }

__always_inline int xas_error(const xarray_state* xas) { return xa_err(xas->node); }

__always_inline void xas_set_err(xarray_state* xas, long err) { xas->node = static_cast<xa_node*>(XA_ERROR(err)); }

__always_inline void xas_reset(xarray_state* xas) { xas->node = XAS_RESTART; }

__always_inline void xas_set(xarray_state* xas, unsigned long index)
{
	xas->index = index;
	xas->node = XAS_RESTART;
}

inline void xas_set_update(xarray_state* xas, xa_update_node_t update) { xas->update_fn = update; }
inline void xas_set_lru(xarray_state* xas, list_lru* lru) { xas->lru = lru; }

// Zero entries are skipped; a retry entry sends the walk back to the head.
__always_inline bool xas_retry(xarray_state* xas, const void* entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

// ---- Walk-state operations (RCU read side for reads, lock for writes) ----

void* xas_load(xarray_state* xas);
void* xas_store(xarray_state* xas, void* entry);
void* xas_find(xarray_state* xas, unsigned long max);
void* xas_find_marked(xarray_state* xas, unsigned long max, xa_mark_t mark);
void* xas_find_conflict(xarray_state* xas);
void xas_pause(xarray_state* xas);
void* __xas_next(xarray_state* xas);
void* __xas_prev(xarray_state* xas);
void xas_create_range(xarray_state* xas);
bool xas_get_mark(const xarray_state* xas, xa_mark_t mark);
void xas_set_mark(const xarray_state* xas, xa_mark_t mark);
void xas_clear_mark(const xarray_state* xas, xa_mark_t mark);
void xas_init_marks(const xarray_state* xas);
bool xas_nomem(xarray_state* xas, gfp_t gfp);
// Frees the spare node a retry left behind.
void xas_destroy(xarray_state* xas);

// Steps to index + 1 / index - 1 and returns the entry there.
inline void* xas_next(xarray_state* xas)
{
	xa_node* node = xas->node;
	if (unlikely(xas_invalid(xas) || !node || node->shift || xas->offset == XA_CHUNK_MASK))
		return __xas_next(xas);
	xas->index++;
	xas->offset++;
	return rcu_dereference(node->slots[xas->offset]);
}

inline void* xas_prev(xarray_state* xas)
{
	xa_node* node = xas->node;
	if (unlikely(xas_invalid(xas) || !node || node->shift || xas->offset == 0))
		return __xas_prev(xas);
	xas->index--;
	xas->offset--;
	return rcu_dereference(node->slots[xas->offset]);
}

// ---- Array operations -----------------------------------------------------
// xa_ operations take the lock themselves (readers run under RCU); __xa_
// operations expect the caller to hold it.

void* xa_load(xarray* xa, unsigned long index);
[[nodiscard]] void* xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
[[nodiscard]] void* __xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
void* xa_erase(xarray* xa, unsigned long index);
void* __xa_erase(xarray* xa, unsigned long index);
[[nodiscard]] void* __xa_cmpxchg(xarray* xa, unsigned long index, void* old, void* entry, gfp_t gfp);
[[nodiscard]] int __xa_insert(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
[[nodiscard]] int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp);
[[nodiscard]] int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp);
void* xa_find(xarray* xa, unsigned long* index, unsigned long max, xa_mark_t filter);
void* xa_find_after(xarray* xa, unsigned long* index, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(xarray* xa, void** dst, unsigned long start, unsigned long max, unsigned int n,
			xa_mark_t filter);
bool xa_get_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_destroy(xarray* xa);
void xa_delete_node(xa_node* node, xa_update_node_t update);

// Takes the array lock in the flavour its flags name, for the scope.
class XaLockGuard {
public:
	explicit XaLockGuard(xarray* xa);
	~XaLockGuard();
	XaLockGuard(const XaLockGuard&) = delete;
	XaLockGuard& operator=(const XaLockGuard&) = delete;

private:
	xarray* xa_;
};

// Start-up: creates the node cache shared by the XArray and the radix tree.
void radix_tree_cache_init();

} // namespace tarvo
