// Reverse mapping: which page-table entries map a given page.
//
// Anonymous pages point (through their mapping word) to an anonymous record
// (`anon_vma`). Each record keeps an interval tree of chain records
// (`anon_vma_chain`), one per area that may map pages of the record, keyed
// by the page-offset range of the chain's area. An area carries one chain
// per record of its family that may hold its pages (its own, and after fork
// its ancestors'), newest first on its `anon_vma_chain` list.
//
// Lock rules:
//  - The family root's `rwsem` guards the chain trees, `child_count` and
//    `active_area_count` of every record of the family; writers are the
//    area changes (under mmap_lock held for writing, or for reading with
//    tables_lock for a first fault), readers the walks.
//  - An area's page offsets must not change while its chains are in trees:
//    `anon_tree_change` takes them out around such a change.
//  - Records are freed after a grace period, so a walk that reads a stale
//    page mapping under RCU still looks at some record; it checks the page
//    again once locked.
#pragma once

#include <tarvo/list.h>
#include <tarvo/mm_types.h>
#include <tarvo/page.h>
#include <tarvo/rbtree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/types.h>
#include <tarvo/vm_area.h>

namespace tarvo {

struct address_space;

struct anon_vma {
	anon_vma* family_root;          // oldest record of the family (itself for a root)
	rw_semaphore rwsem;             // only the root's is taken
	s32 refs;                       // atomic: a non-empty tree, children on the root, walkers
	unsigned long child_count;      // records forked from this one (a root counts itself)
	unsigned long active_area_count; // areas whose `anon` is this record
	anon_vma* forked_from;          // itself for a root
	rb_tree_root_cached chain_tree; // chains by their area's page offsets
	rcu_head rcu;
};

struct anon_vma_chain {
	vm_area_struct* area;
	anon_vma* record;
	list_links same_area; // on area->anon_vma_chain, newest first
	rb_tree_node tree_node;
	unsigned long max_last_offset;
};

// ---- Records of areas (mmap_lock held) --------------------------------------------------

// Gives the area an anonymous record (a reusable neighbour's, else new): 0 or -ENOMEM.
[[nodiscard]] int anon_vma_prepare(vm_area_struct* area);
// Links dst to every record src's chains reach (a split, a merge, a move):
// 0 or -ENOMEM, then dst has no record and no chain.
[[nodiscard]] int anon_vma_clone(vm_area_struct* dst, const vm_area_struct* src);
// Fork: the child area (a copy of parent) is linked to the parent's family
// and gets a record of its own unless an idle one is reused: 0 or -ENOMEM.
[[nodiscard]] int area_fork_anon_record(vm_area_struct* child, const vm_area_struct* parent);
// Drops every chain of the area, and the records no chain reaches any more.
void unlink_anon_vmas(vm_area_struct* area);
// Number of chain records of an area.
unsigned int anon_chain_count(const vm_area_struct* area);

// Takes up to two areas (of one file and one anonymous family) out of
// their file's area tree and their chains out of their records' trees for
// the life of the scope, so that their start, end and page offset may
// change. The file mapping's lock comes before the family lock.
class area_offsets_change {
public:
	explicit area_offsets_change(vm_area_struct* a, vm_area_struct* b = nullptr);
	~area_offsets_change();
	area_offsets_change(const area_offsets_change&) = delete;
	area_offsets_change& operator=(const area_offsets_change&) = delete;

private:
	vm_area_struct* areas_[2];
	address_space* mapping_;
	anon_vma* root_;
};

// ---- Areas of files ---------------------------------------------------------------------

// The page cache of the file an area maps, or null.
address_space* area_file_mapping(const vm_area_struct* area);
// Puts an area that maps a file into (or takes it out of) the file's area
// tree; an area not in it is left alone.
void area_file_link(vm_area_struct* area);
void area_file_unlink(vm_area_struct* area);
// Removes the entries mapping file bytes [start, start + len) (len 0: to the
// end) from every area mapping the file; with even_cows also the private
// copies made from them.
void unmap_mapping_range(address_space* mapping, s64 start, s64 len, int even_cows);

// Drops a reference on a record.
void anon_record_put(anon_vma* av);
// The page's record with a reference taken, or null when unmapped or dying.
anon_vma* folio_anon_record_ref(page* p);

// ---- Interval trees by page offset ------------------------------------------------------

// Chains of a record, keyed by their area's [page_offset, page_offset + pages - 1].
void anon_chain_tree_insert(anon_vma_chain* c, rb_tree_root_cached* root);
void anon_chain_tree_remove(anon_vma_chain* c, rb_tree_root_cached* root);
anon_vma_chain* anon_chain_tree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last);
anon_vma_chain* anon_chain_tree_next(anon_vma_chain* c, unsigned long first, unsigned long last);

// Areas mapping a file, in the file mapping's tree (under its lock).
void file_area_tree_insert(vm_area_struct* area, rb_tree_root_cached* root);
// Inserts area right after prev (same start offset): a forked copy is met after its parent.
void file_area_tree_insert_after(vm_area_struct* area, vm_area_struct* prev, rb_tree_root_cached* root);
void file_area_tree_remove(vm_area_struct* area, rb_tree_root_cached* root);
vm_area_struct* file_area_tree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last);
vm_area_struct* file_area_tree_next(vm_area_struct* area, unsigned long first, unsigned long last);

// ---- Mappings of pages --------------------------------------------------------------------

// A page's mapping word holds its anonymous record with anon_tag; its
// mapcount counts page-table entries (-1: none).
constexpr unsigned int PG_anon_exclusive = PG_owner_2; // one mapping owns the page
inline bool page_is_anon(const page* p) { return (p->mapping_word & mapping_tags) == anon_tag; }
inline anon_vma* page_anon_record(const page* p)
{
	return reinterpret_cast<anon_vma*>(READ_ONCE(p->mapping_word) & ~mapping_tags);
}
// A new page entered into `area` at `address`: exclusive, mapped once.
void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long address);
// One more entry maps the page (fork); it is no longer exclusive.
void page_dup_rmap(page* p);
// One entry less maps the page.
void page_remove_rmap(page* p);
// Reuse of an anonymous page by a single area: it moves to the area's record.
void page_move_anon_rmap(page* p, vm_area_struct* area);
// Clears anon-exclusive once the entry is gone: 0, or -EBUSY when the page may be pinned.
[[nodiscard]] int page_drop_anon_exclusive(page* p);

// ---- Walks ---------------------------------------------------------------------------------

// The user address of page offset `index` in the area, or -EFAULT when the
// area does not cover it.
long area_address_of_offset(const vm_area_struct* area, unsigned long index);

struct rmap_walk_request {
	void* walk_arg;
	bool no_sleep;  // do not sleep for locks
	bool lock_busy; // set when a lock was busy under no_sleep
	// Per area mapping the page; false stops the walk.
	bool (*visit_area)(page* p, vm_area_struct* area, unsigned long address, void* arg);
	// After each area; true stops the walk.
	bool (*stop_test)(page* p, void* arg);
	// Locks the page's anonymous record in place of the default.
	anon_vma* (*lock_anon)(page* p, rmap_walk_request* req);
	// True skips an area.
	bool (*skip_area)(vm_area_struct* area, void* arg);
};

// The page's record with its family lock read-held, or null (not anonymous,
// unmapped, or busy under no_sleep).
anon_vma* folio_anon_record_lock_read(page* p, rmap_walk_request* req);
void anon_record_unlock_read(anon_vma* av);

// Visits every area that may map the page. File pages must be locked.
void folio_reverse_walk(page* p, rmap_walk_request* req);
// The same with the record's (or mapping's) lock already held by the caller.
void folio_reverse_walk_locked(page* p, rmap_walk_request* req);

// Write-protects and cleans every dirty or writable entry of a locked file
// page in shared areas: the number cleaned.
int folio_mkclean(page* p);

// Flags of folio_unmap_all.
constexpr unsigned int UNMAP_SPLIT_HUGE = 0x4;    // no effect: no huge user mappings
constexpr unsigned int UNMAP_IGNORE_LOCKED = 0x8; // unmap from locked areas too
constexpr unsigned int UNMAP_SYNC = 0x10;         // lock leaf tables even to look
constexpr unsigned int UNMAP_POISONED = 0x20;     // no effect here
constexpr unsigned int UNMAP_BATCH_FLUSH = 0x40;  // flushes are not deferred here: each entry is flushed
constexpr unsigned int UNMAP_RMAP_LOCKED = 0x80;  // the reverse-map locks are held
// Unmaps a locked page from every area, for reclaim; stops at the first
// entry that cannot go (a locked area, a swap-backed anonymous page, a
// lazily freed page written again). The caller checks whether it is still
// mapped.
void folio_unmap_all(page* p, unsigned int flags);

// Referenced entries found (their accessed bits cleared), or -1 when a lock
// was busy; *area_flags gathers the flags of the areas that referenced it
// (with `locked` when a locked area maps it).
int folio_collect_references(page* p, bool is_locked, unsigned long* area_flags);

} // namespace tarvo
