// Which caching mode each range of physical memory has been handed out
// with: RAM pages in their descriptors, everything else in an interval
// tree of records.
#pragma once

#include <asm/pat.h>
#include <tarvo/interval_tree.h>
#include <tarvo/types.h>

namespace tarvo {

struct seq_buf;

// One reserved non-RAM range [start, end).
struct memtype {
	interval_node node; // start, end - 1, subtree maximum
	u64 end;
	page_cache_mode type;
};
inline u64 memtype_start(const memtype* m) { return m->node.start; }

// The tree under `memtype_records_lock`. Insert: checks the new record
// against every overlapping one and inserts it, 0 (its type and *type the
// mode it takes) or -EBUSY. Erase: removes [start, end) exactly, or
// shortens a record that ends at `end` and starts before `start`; the
// removed record to free, NULL when shortened, ERR_PTR(-EINVAL) on a miss.
int memtype_tree_insert(memtype* entry, page_cache_mode* type);
memtype* memtype_tree_erase(u64 start, u64 end);
// The mode of the first record overlapping [start, end); false when none.
bool memtype_tree_mode(u64 start, u64 end, page_cache_mode* mode);
// The n-th record in address order copied to *out; false past the end.
bool memtype_tree_copy_nth(memtype* out, unsigned int n);
// "PAT memtype list:" and one line per record.
void memtype_list_show(seq_buf* s);

// Reservation of [start, end) with the requested mode; *effective (may be
// NULL) gets the mode the caller must use.
int memtype_reserve(u64 start, u64 end, page_cache_mode req, page_cache_mode* effective);
int memtype_free(u64 start, u64 end);
page_cache_mode memtype_mode_of(u64 paddr);
bool memtype_mode_acceptable(u64 start, u64 end, page_cache_mode req, page_cache_mode effective);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
int memtype_align_direct_map(u64 base, unsigned long size, page_cache_mode mode);
int arch_io_reserve_memtype_wc(u64 start, u64 size);
void arch_io_free_memtype_wc(u64 start, u64 size);
// Physical [0xa0000, 0x100000] is never tracked.
bool memtype_untracked(u64 start, u64 end);

// 1 when [start, end) is all RAM, 0 when none of it is, -1 when mixed;
// frames below 1 MiB never count as RAM.
int ram_class(u64 start, u64 end);

// Tracking of raw frame mappings (driver mappings of device memory into
// user space): the whole mapped range reserved for the mode its entries
// carry. An area flagged VM_PAT holds such a reservation.
struct vm_area_struct;
constexpr unsigned long VM_PAT = 0x1000000;
int frame_map_claim(u64 paddr, unsigned long size, pteval_t* prot, bool strict);
int frame_map_note_range(vm_area_struct* area, pteval_t* prot, unsigned long pfn, unsigned long addr,
			 unsigned long size);
void frame_map_note_one(vm_area_struct* area, pteval_t* prot, unsigned long pfn);
int frame_map_note_fork(vm_area_struct* dst, vm_area_struct* src, unsigned long* pfn);
void frame_map_release(vm_area_struct* area, unsigned long pfn, unsigned long size, bool mm_wr_locked);
void frame_map_release_fork(vm_area_struct* area, unsigned long pfn);
void frame_map_clear_flag(vm_area_struct* area);

// Caching mode of RAM frames, kept in two page flags.
page_cache_mode ram_page_mode(unsigned long pfn);
void ram_page_mode_set(unsigned long pfn, page_cache_mode mode);

// The memory-type range registers' verdict on [start, end): true when it
// is write-back throughout.
bool mtrr_range_is_wb(u64 start, u64 end);
// Whether one memory type holds throughout [start, end): a huge leaf may
// map it.
bool mtrr_range_uniform(u64 start, u64 end);

} // namespace tarvo
