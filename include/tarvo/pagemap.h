// The page cache: folios of a file indexed by page index in its mapping, the
// folio lock and the waits on folio bits, the generic read, write, fault
// and truncation paths that file systems plug into their operations.
//
// Every page-cache folio of this system is one page (order 0): an index
// entry always covers exactly one index.
//
// Lock rules: see <tarvo/fs_mapping.h>. A folio in the cache holds one
// reference for being there, its `mapping` and `index` set; it leaves with
// `mapping` cleared (`index` is kept: truncation relies on it). The folio
// lock (flag bit 0) is a sleeping bit lock; the waiters bit (7) in the same
// byte tells the unlocker whether the hashed wait queue must be taken.
#pragma once

#include <tarvo/err.h>
#include <tarvo/folio_batch.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/gfp.h>
#include <tarvo/mm_types.h>
#include <tarvo/page.h>

namespace tarvo {

struct fault_request;
struct file;
struct inode;
struct iov_iter;
struct kiocb;
struct vm_area_struct;
struct vm_operations_struct;
using vm_fault_t = u32;

constexpr unsigned long PAGECACHE_PAGE = 4096;
constexpr unsigned int PAGECACHE_SHIFT = 12;
// Largest page index.
constexpr unsigned long PAGECACHE_INDEX_MAX = ~0UL;

// ---- Folio fields and flags ----------------------------------------------------------------

inline address_space* folio_cache_mapping(const folio* f)
{
	unsigned long w = READ_ONCE(f->head.mapping_word);
	return (w & mapping_tags) ? nullptr : reinterpret_cast<address_space*>(w);
}
inline unsigned long folio_index(const folio* f) { return f->head.index; }
inline size_t folio_size(const folio* f) { return PAGECACHE_PAGE << folio_order(f); }
inline loff_t folio_pos(const folio* f) { return static_cast<loff_t>(f->head.index) << PAGECACHE_SHIFT; }
inline void* folio_address(const folio* f) { return page_address(&f->head); }
inline int folio_ref_count(const folio* f) { return page_ref_count(&f->head); }
inline void folio_get(folio* f) { page_ref_add(&f->head, 1); }
// Takes a reference unless the count is zero (a folio being freed).
bool folio_try_get(folio* f);
inline folio* page_cache_folio(page* p) { return page_folio(p); }

inline bool folio_test_flag(const folio* f, unsigned int bit) { return page_test_flag(&f->head, bit); }
inline void folio_set_flag(folio* f, unsigned int bit) { page_set_flag(&f->head, bit); }
inline void folio_clear_flag(folio* f, unsigned int bit) { page_clear_flag(&f->head, bit); }
inline bool folio_test_set_flag(folio* f, unsigned int bit)
{
	return (__atomic_fetch_or(&f->head.flags, 1UL << bit, __ATOMIC_ACQUIRE) >> bit) & 1;
}
inline bool folio_test_clear_flag(folio* f, unsigned int bit)
{
	return (__atomic_fetch_and(&f->head.flags, ~(1UL << bit), __ATOMIC_ACQ_REL) >> bit) & 1;
}
inline bool folio_test_locked(const folio* f) { return folio_test_flag(f, PG_locked); }
inline bool folio_test_uptodate(const folio* f)
{
	// Pairs with the release in folio_mark_uptodate: the data is visible.
	return (__atomic_load_n(&f->head.flags, __ATOMIC_ACQUIRE) >> PG_uptodate) & 1;
}
inline void folio_mark_uptodate(folio* f)
{
	__atomic_fetch_or(&f->head.flags, 1UL << PG_uptodate, __ATOMIC_RELEASE);
}
inline bool folio_test_dirty(const folio* f) { return folio_test_flag(f, PG_dirty); }
inline bool folio_test_writeback(const folio* f) { return folio_test_flag(f, PG_writeback); }
inline bool folio_has_private(const folio* f)
{
	return folio_test_flag(f, PG_private) || folio_test_flag(f, PG_private_2);
}
inline bool folio_mapped(const folio* f) { return READ_ONCE(f->head.mapcount) >= 0; }

// Clears [start1, end1) and [start2, end2) of a folio (byte offsets).
void folio_zero_segments(folio* f, size_t start1, size_t end1, size_t start2, size_t end2);
inline void folio_zero_range(folio* f, size_t start, size_t len) { folio_zero_segments(f, start, start + len, 0, 0); }

// ---- The folio lock and waits on folio bits ------------------------------------------------

// The "vm.page_lock_unfairness" value: exclusive waits before hand-off.
extern int page_lock_unfairness;

bool folio_lock_attempt(folio* f);
inline bool folio_trylock(folio* f) { return folio_lock_attempt(f); }
void __folio_lock(folio* f);
[[nodiscard]] int __folio_lock_killable(folio* f);
void folio_lock_sleep(folio* f);
inline void folio_lock(folio* f) { folio_lock_sleep(f); }
[[nodiscard]] inline int folio_lock_killable(folio* f) { return folio_lock_attempt(f) ? 0 : __folio_lock_killable(f); }
void folio_unlock(folio* f);
// Unlocks a folio whose read ended, marking it up to date on success.
void folio_end_read(folio* f, bool success);
void folio_wait_bit(folio* f, unsigned int bit);
[[nodiscard]] int folio_wait_bit_killable(folio* f, unsigned int bit);
// Waits for the lock bit after dropping the caller's reference: 0 or -EINTR.
[[nodiscard]] int folio_lock_wait_dropping(folio* f, unsigned int task_state);
void folio_wake_waiters(folio* f, unsigned int bit);
inline void folio_wait_locked(folio* f)
{
	if (folio_test_locked(f))
		folio_wait_bit(f, PG_locked);
}
void folio_wait_writeback(folio* f);
void folio_wait_stable(folio* f);
void folio_end_writeback(folio* f);
void folio_wait_private_2(folio* f);
// 0, or -EINTR when a fatal signal ends the wait.
[[nodiscard]] int folio_wait_private_2_killable(folio* f);
void folio_end_private_2(folio* f);
// The fault paths' folio lock, with the fault retry rules: 0 with the folio
// locked, or VM_FAULT_AGAIN (the fault's lock may have been released).
vm_fault_t folio_lock_for_fault(folio* f, fault_request* fr);

// ---- Dirty state (the part the cache paths need) -----------------------------------------

// Marks a folio dirty through the mapping's dirty_folio operation (or sets
// the flag and the index mark when it has none): true when it was clean.
bool folio_mark_dirty(folio* f);
bool filemap_dirty_folio(address_space* mapping, folio* f);
// Clears the dirty state of a folio leaving the cache.
void folio_cancel_dirty(folio* f);

// ---- Lookup and insertion ------------------------------------------------------------------

// Lookup flags of __filemap_get_folio.
namespace fgf {
constexpr unsigned int accessed = 0x01;
constexpr unsigned int lock = 0x02;
constexpr unsigned int create = 0x04;
constexpr unsigned int write = 0x08;
constexpr unsigned int nofs = 0x10;
constexpr unsigned int nowait = 0x20;
constexpr unsigned int for_mmap = 0x40;
constexpr unsigned int stable = 0x80;
constexpr unsigned int write_begin = lock | create | write | stable; // 0x8e
} // namespace fgf

// Private marker between the cache and file systems: the folio went away,
// look it up again.
constexpr int AOP_TRUNCATED_RETRY = 0x80001;

// Inserts an unlocked folio that is not cached, returning it locked with
// the cache's reference: 0, -EEXIST or -ENOMEM.
[[nodiscard]] int filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp);
// The folio (referenced), a value entry, or null.
void* filemap_lookup_entry(address_space* mapping, unsigned long index);
// A referenced folio or an error pointer (-ENOENT, -ENOMEM, -EAGAIN).
folio* __filemap_get_folio(address_space* mapping, unsigned long index, unsigned int fgf_flags, gfp_t gfp);
inline folio* filemap_get_folio(address_space* mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
inline folio* filemap_lock_folio(address_space* mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, fgf::lock, 0);
}
// The folio for a write: locked, created when absent, stable.
inline folio* write_begin_get_folio(address_space* mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, fgf::write_begin, mapping_gfp_mask(mapping));
}

unsigned int filemap_get_folios(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* b);
unsigned int filemap_get_folios_tag(address_space* mapping, unsigned long* start, unsigned long end, xa_mark_t tag,
				    folio_batch* b);
unsigned int filemap_get_folios_contig(address_space* mapping, unsigned long* start, unsigned long end,
				       folio_batch* b);
// Folios and value entries of [*start, end] with their indices (up to 31).
unsigned int filemap_collect_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* b,
				     unsigned long* indices);
// Value entries and the folios wholly inside the range that lock without
// waiting, still belong to the mapping and are not under writeback.
unsigned int filemap_collect_locked_entries(address_space* mapping, unsigned long* start, unsigned long end,
					    folio_batch* b, unsigned long* indices);
unsigned long page_cache_next_miss(address_space* mapping, unsigned long index, unsigned long max_scan);
bool filemap_range_has_page(address_space* mapping, loff_t start, loff_t end);
bool filemap_range_has_writeback(address_space* mapping, loff_t start, loff_t end);
void replace_page_cache_folio(folio* old_folio, folio* new_folio);
bool filemap_release_folio(folio* f, gfp_t gfp);

// ---- Removal -------------------------------------------------------------------------------

// Removes a locked folio from its mapping and drops the cache's reference.
void filemap_take_out_folio(folio* f);
// Under pages.lock: clears the folio's slot (storing shadow, or nothing).
void filemap_delete_folio(folio* f, void* shadow);
// Removes all (locked, index-sorted) folios of a batch in one walk.
void filemap_delete_batch(address_space* mapping, folio_batch* b);
void filemap_release_removed(address_space* mapping, folio* f);

// ---- Reading through a filler --------------------------------------------------------------

using filler_t = int(file* f, folio* fo);
// An up-to-date, referenced folio or an error pointer.
folio* read_cache_folio(address_space* mapping, unsigned long index, filler_t* filler, file* f);
folio* mapping_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
// The same, as the page for index.
page* read_cache_page(address_space* mapping, unsigned long index, filler_t* filler, file* f);
page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
// Calls the filler on a locked folio and waits for the read: 0, -EINTR,
// -EIO, or AOP_TRUNCATED_RETRY.
[[nodiscard]] int filemap_fill_folio(file* f, filler_t* filler, folio* fo);

// ---- Errors and writeback waits ------------------------------------------------------------

int filemap_check_errors(address_space* mapping);
void __filemap_set_wb_err(address_space* mapping, int err);
int file_check_and_advance_wb_err(file* f);
int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end);
// The largest byte position: ranges to it cover the whole file.
constexpr loff_t PAGECACHE_LAST_BYTE = 0x7fffffffffffffffLL;
inline int filemap_write_and_wait(address_space* mapping)
{
	return filemap_write_and_wait_range(mapping, 0, PAGECACHE_LAST_BYTE);
}
// filemap_write_and_wait_range with the error reported once per open file.
int file_write_and_wait_range(file* f, loff_t start, loff_t end);
int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end);
// Waits, then reports a pending error without clearing it (EIO first).
int filemap_fdatawait_range_keep_errors(address_space* mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(address_space* mapping);
int file_fdatawait_range(file* f, loff_t start, loff_t end);
void filemap_wait_range(address_space* mapping, loff_t start, loff_t end);

// ---- Read, write and mmap paths of regular files -------------------------------------------

ssize_t filemap_read(kiocb* iocb, iov_iter* iter, ssize_t already_read);
ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter);
// Whence 3 (data) or 4 (hole): the position or -ENXIO.
loff_t cache_seek_data_or_hole(address_space* mapping, loff_t start, loff_t end, int whence);

ssize_t generic_perform_write(kiocb* iocb, iov_iter* iter);
// Direct I/O around the cache: write back (and drop) the cached pages of
// the request's range first; drop them again after a direct write.
int kiocb_write_and_wait(kiocb* iocb, size_t count);
int kiocb_invalidate_pages(kiocb* iocb, size_t count);
void mapping_invalidate_range_wrap(kiocb* iocb, size_t count);
void dio_warn_stale_pagecache(file* f);
// Bytes written directly, 0 when the cache could not be dropped (the
// caller writes buffered), or an error.
ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from);
// A direct write, the rest written buffered and then written back.
ssize_t generic_file_direct_then_buffered(kiocb* iocb, iov_iter* from);
ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* iter);
ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* iter);
// After a write of count bytes ending at the request's position: flushes
// them when the request, the super block or the inode asks for
// synchronous writes; count or the flush's error.
ssize_t generic_write_sync(kiocb* iocb, ssize_t count);

// The generic file area operations: fault, map-around, make-writable.
extern const vm_operations_struct generic_file_vm_ops;
int generic_file_mmap(file* f, vm_area_struct* area);
int generic_file_readonly_mmap(file* f, vm_area_struct* area);
vm_fault_t filemap_fault(fault_request* fr);
vm_fault_t filemap_map_pages(fault_request* fr, unsigned long start_index, unsigned long end_index);
vm_fault_t filemap_page_mkwrite(fault_request* fr);

// ---- Truncation and invalidation -----------------------------------------------------------

// Removes the folios wholly inside the byte range [lstart, lend] (lend -1:
// to the end), zeroes the partial folios at both ends.
void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space* mapping, loff_t lstart);
void truncate_inode_pages_final(address_space* mapping);
void truncate_pagecache(inode* ino, loff_t newsize);
void truncate_setsize(inode* ino, loff_t newsize);
void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode* ino, loff_t from, loff_t to);
// Drops clean, unmapped, unlocked folios of the index range [start, end]:
// the count of folios and shadow entries removed.
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
unsigned long mapping_invalidate_clean(address_space* mapping, unsigned long start, unsigned long end,
				       unsigned long* nr_failed);
int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end);
inline int invalidate_inode_pages2(address_space* mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, PAGECACHE_INDEX_MAX);
}
// Drops the byte range [start, end] of an inode's cache from the page
// tables and the cache under the invalidate lock (flush: written back
// first); the pending writeback error.
int filemap_invalidate_inode(inode* ino, bool flush, loff_t start, loff_t end);
// The invalidate locks of two mappings (either may be null), lower
// address first, once when they are the same.
void filemap_invalidate_lock_two(address_space* m1, address_space* m2);
void filemap_invalidate_unlock_two(address_space* m1, address_space* m2);
int truncate_one_folio(address_space* mapping, folio* f);
int generic_error_remove_folio(address_space* mapping, folio* f);
void folio_invalidate(folio* f, size_t offset, size_t length);

// Start-up: the folio wait table.
void pagecache_init();

} // namespace tarvo
