// The page cache of one file: its mapping record and the operations a file
// system gives it.
//
// Lock rules:
//  - `pages.lock` (taken with interrupts off) guards every store into the
//    folio index, every mark change and `nr_pages`. Lookups run under RCU
//    without it and take a folio only when its count is not zero.
//  - `invalidate_lock` is taken shared by whoever fills the cache (reads,
//    faults) and exclusively by whoever removes a range (hole punching,
//    invalidation), so that no stale folio is instantiated behind them.
//  - The owner inode's spin lock comes before `pages.lock`.
//  - `i_mmap_rwsem` guards `mmap_tree`; `private_lock` guards `private_list`.
#pragma once

#include <tarvo/errseq.h>
#include <tarvo/gfp_types.h>
#include <tarvo/list.h>
#include <tarvo/rbtree.h>
#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/xarray.h>

namespace tarvo {

struct address_space;
struct file;
struct folio;
struct inode;
struct iov_iter;
struct kiocb;
struct page;
struct readahead_control;
struct swap_info_struct;
struct writeback_control;

using sector_t = u64;

// Operations of a mapping, in slot order. Every slot may be empty.
struct address_space_ops {
	int (*writepage)(page* p, writeback_control* wbc);
	// Starts reading a locked folio; unlocks it when the read completes
	// (up to date on success). 0 or a negative error.
	int (*read_folio)(file* f, folio* fo);
	int (*writepages)(address_space* mapping, writeback_control* wbc);
	bool (*dirty_folio)(address_space* mapping, folio* fo);
	void (*readahead)(readahead_control* rac);
	// Hands back a locked folio covering pos; 0 or a negative error.
	int (*write_begin)(file* f, address_space* mapping, loff_t pos, unsigned int len, folio** foliop,
			   void** fsdata);
	// Accepts 0..copied bytes (or an error), unlocks and releases the folio.
	int (*write_end)(file* f, address_space* mapping, loff_t pos, unsigned int len, unsigned int copied,
			 folio* fo, void* fsdata);
	sector_t (*bmap)(address_space* mapping, sector_t block);
	void (*invalidate_folio)(folio* fo, size_t offset, size_t len);
	bool (*release_folio)(folio* fo, gfp_t gfp);
	void (*free_folio)(folio* fo);
	ssize_t (*direct_IO)(kiocb* iocb, iov_iter* iter);
	int (*migrate_folio)(address_space* mapping, folio* dst, folio* src, int mode);
	int (*launder_folio)(folio* fo);
	bool (*is_partially_uptodate)(folio* fo, size_t from, size_t count);
	void (*is_dirty_writeback)(folio* fo, bool* dirty, bool* writeback);
	int (*error_remove_folio)(address_space* mapping, folio* fo);
	int (*swap_activate)(swap_info_struct* sis, file* f, sector_t* span);
	void (*swap_deactivate)(file* f);
	int (*swap_rw)(kiocb* iocb, iov_iter* iter);
};
using address_space_operations = address_space_ops;

// Bits of `address_space::flags`.
namespace as_flag {
constexpr unsigned int eio = 0;             // a write error is pending
constexpr unsigned int enospc = 1;          // a no-space error is pending
constexpr unsigned int all_locks = 2;       // marked by the lock-all-areas walk
constexpr unsigned int unevictable = 3;
constexpr unsigned int exiting = 4;         // final truncation: no shadow entries any more
constexpr unsigned int no_writeback_marks = 5;
constexpr unsigned int release_always = 6;  // ask the file system to release every folio
constexpr unsigned int stable_writes = 7;   // pages are not modified under writeback
constexpr unsigned int inaccessible = 8;    // data must not be touched through the kernel mapping
} // namespace as_flag

// Marks of the folio index.
constexpr xa_mark_t PAGECACHE_TAG_DIRTY = 0;
constexpr xa_mark_t PAGECACHE_TAG_WRITEBACK = 1;
constexpr xa_mark_t PAGECACHE_TAG_TOWRITE = 2;

// Flags of the folio index: lock taken with interrupts off, accounted nodes.
constexpr u32 MAPPING_PAGES_XA_FLAGS = 0x1 | 0x20;
// Default allocation flags of page-cache folios (user, high memory, movable).
constexpr gfp_t MAPPING_DEFAULT_GFP = 0x100cca;

struct address_space {
	inode* owner_inode;
	xarray pages; // page index -> folio or value (shadow) entry
	rw_semaphore invalidate_lock;
	gfp_t alloc_flags;
	int mmap_writable; // shared writable mappings; negative: writes denied
	rb_tree_root_cached mmap_tree; // areas mapping the file; under i_mmap_rwsem
	unsigned long nr_pages; // under pages.lock
	unsigned long next_writeback_index;
	const address_space_ops* ops;
	unsigned long flags; // as_flag bits
	errseq_t write_error_seq;
	spinlock_t private_lock;
	list_links private_list; // under private_lock
	rw_semaphore i_mmap_rwsem;
	void* private_data;
};

inline bool mapping_test_flag(const address_space* m, unsigned int bit) { return (READ_ONCE(m->flags) >> bit) & 1; }
inline void mapping_set_flag(address_space* m, unsigned int bit)
{
	__atomic_fetch_or(&m->flags, 1UL << bit, __ATOMIC_RELAXED);
}
inline void mapping_clear_flag(address_space* m, unsigned int bit)
{
	__atomic_fetch_and(&m->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
// Clears the bit and tells whether it was set.
inline bool mapping_test_clear_flag(address_space* m, unsigned int bit)
{
	return (__atomic_fetch_and(&m->flags, ~(1UL << bit), __ATOMIC_ACQ_REL) >> bit) & 1;
}

inline gfp_t mapping_gfp_mask(const address_space* m) { return m->alloc_flags; }
inline void mapping_set_gfp_mask(address_space* m, gfp_t gfp) { m->alloc_flags = gfp; }
inline bool mapping_empty(const address_space* m) { return xa_empty(&m->pages); }
inline bool mapping_exiting(const address_space* m) { return mapping_test_flag(m, as_flag::exiting); }
inline bool mapping_release_always(const address_space* m) { return mapping_test_flag(m, as_flag::release_always); }
inline bool mapping_inaccessible(const address_space* m) { return mapping_test_flag(m, as_flag::inaccessible); }
inline bool mapping_tagged(const address_space* m, xa_mark_t tag) { return xa_marked(&m->pages, tag); }

// Clears a mapping and sets up its locks and lists: empty index, default
// allocation flags, no operations. For whoever embeds a mapping (the inode
// cache, tests).
void mapping_init_once(address_space* m);

} // namespace tarvo
