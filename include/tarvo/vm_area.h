// Address spaces and their areas.
//
// An address space (`mm_struct`) is a set of non-overlapping areas
// (`vm_area_struct`), each a page-aligned half-open range [start, end) with
// one flag word, one protection and one backing (a file and page offset, or
// anonymous memory). The areas live in the address space's `area_tree`, a
// maple tree keyed by [start, end - 1] with gap tracking, so that the free
// range search is a tree walk.
//
// Lock rules:
//  - `mmap_lock` guards the set of areas and every field of an area except
//    the page tables. Structural changes hold it for writing; lookups need
//    at least the read side, which many holders share.
//  - `write_epoch` of the address space moves when the write side is taken
//    and again when it is released, so every area stamped with the current
//    epoch counts as write-locked until then.
//  - `vm_lock` of an area lets a fault run under the area alone: a fault
//    read-locks it while the epochs differ (area_read_lock_by_addr); a
//    writer stamps the area under its write side, so it waits for them.
//  - `tables_lock` guards the page-table pages and the counters that stack
//    growth changes under the read side.
#pragma once

#include <asm/tlbflush.h>
#include <tarvo/list.h>
#include <tarvo/maple_tree.h>
#include <tarvo/rbtree.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rwsem.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>

#include <asm/tlbflush.h>

namespace tarvo {

struct binfmt;
struct file;
struct anon_vma;
struct mm_struct;
struct mmu_notifier_subscriptions;
struct vm_area_struct;

constexpr unsigned long PAGE_BYTES = 4096;
constexpr unsigned int PAGE_BITS = 12;
constexpr unsigned long page_round_down(unsigned long a) { return a & ~(PAGE_BYTES - 1); }
// Rounds up; a value within the last page of the space wraps to 0.
constexpr unsigned long page_round_up(unsigned long a) { return (a + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1); }
constexpr bool page_aligned(unsigned long a) { return (a & (PAGE_BYTES - 1)) == 0; }

// Area flags (`vm_flags`). Values are part of the ABI of the flag names.
namespace vmf {
constexpr unsigned long read = 0x1;
constexpr unsigned long write = 0x2;
constexpr unsigned long exec = 0x4;
constexpr unsigned long shared = 0x8;
constexpr unsigned long mayread = 0x10;
constexpr unsigned long maywrite = 0x20;
constexpr unsigned long mayexec = 0x40;
constexpr unsigned long mayshare = 0x80;
constexpr unsigned long growsdown = 0x100;
constexpr unsigned long uffd_missing = 0x200;
constexpr unsigned long pfnmap = 0x400;
constexpr unsigned long uffd_wp = 0x1000;
constexpr unsigned long locked = 0x2000;
constexpr unsigned long io = 0x4000;
constexpr unsigned long seqread = 0x8000;
constexpr unsigned long randread = 0x10000;
constexpr unsigned long dontcopy = 0x20000;
constexpr unsigned long dontexpand = 0x40000;
constexpr unsigned long lockonfault = 0x80000;
constexpr unsigned long account = 0x100000;
constexpr unsigned long noreserve = 0x200000;
constexpr unsigned long hugetlb = 0x400000;
constexpr unsigned long sync = 0x800000;
constexpr unsigned long pat = 0x1000000;
constexpr unsigned long wipeonfork = 0x2000000;
constexpr unsigned long dontdump = 0x4000000;
constexpr unsigned long mixedmap = 0x10000000;
constexpr unsigned long hugepage = 0x20000000;
constexpr unsigned long nohugepage = 0x40000000;
constexpr unsigned long mergeable = 0x80000000;
constexpr unsigned long droppable = 0x10000000000;
constexpr unsigned long sealed = 0x8000000000000000;

constexpr unsigned long access = read | write | exec;
constexpr unsigned long special = io | dontexpand | pfnmap | mixedmap;
constexpr unsigned long lock_mask = locked | lockonfault;
} // namespace vmf

// Classes of a flag word, used for the per-class page counters.
constexpr bool vm_is_special(unsigned long f) { return f & vmf::special; }
constexpr bool vm_is_exec_mapping(unsigned long f) { return (f & (vmf::exec | vmf::write | vmf::growsdown)) == vmf::exec; }
constexpr bool vm_is_stack_mapping(unsigned long f) { return f & vmf::growsdown; }
constexpr bool vm_is_data_mapping(unsigned long f) { return (f & (vmf::write | vmf::shared | vmf::growsdown)) == vmf::write; }
constexpr bool vm_is_shared_writable(unsigned long f) { return (f & (vmf::shared | vmf::write)) == (vmf::shared | vmf::write); }

struct fault_request;
struct page;
using vm_fault_t = u32;

// Hooks of an area's backing, in slot order. Every slot may be empty; an
// area without a table is anonymous.
struct vm_operations_struct {
	void (*on_open)(vm_area_struct* area);
	void (*on_close)(vm_area_struct* area);
	int (*on_split)(vm_area_struct* area, unsigned long address);
	int (*on_move)(vm_area_struct* area);
	int (*on_protect)(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long new_flags);
	// Fills fr->hook_page for fr->page_offset (a reference for the caller).
	vm_fault_t (*fault)(fault_request* fr);
	vm_fault_t (*on_huge_fault)(fault_request* fr, unsigned int order);
	// Maps already cached pages of [first, last] (page offsets) without sleeping.
	vm_fault_t (*on_map_around)(fault_request* fr, unsigned long first, unsigned long last);
	unsigned long (*on_page_size)(vm_area_struct* area);
	vm_fault_t (*on_make_writable)(fault_request* fr);
	vm_fault_t (*on_frame_writable)(fault_request* fr);
	int (*on_access)(vm_area_struct* area, unsigned long address, void* buf, int len, int write);
	const char* (*on_name)(vm_area_struct* area);
	page* (*on_special_page)(vm_area_struct* area, unsigned long address);
};

struct vm_area_struct {
	unsigned long start;
	unsigned long end;
	mm_struct* mm;
	u64 entry_protection; // page-table entry bits for pages of this area
	unsigned long vm_flags;
	bool out_of_tree;     // gathered for unmap, swallowed by a merge, or not yet linked
	u32 write_epoch;      // equal to the address space's: write-locked
	rw_semaphore vm_lock;  // the area's own lock: faults read it, area_write_lock stamps under it
	rb_tree_node file_tree_node;   // in the file mapping's area tree
	unsigned long max_last_offset; // the largest last page offset below file_tree_node
	list_links anon_vma_chain; // the area's chain records (reverse map)
	anon_vma* anon;
	const vm_operations_struct* vm_ops;
	unsigned long page_offset; // page offset of `start` in the backing
	file* backing;
	void* owner_data;
	rcu_head rcu;
};

inline unsigned long vma_pages(const vm_area_struct* a) { return (a->end - a->start) >> PAGE_BITS; }

// Resident-set counters.
enum rss_counter : int { MM_FILEPAGES = 0, MM_ANONPAGES = 1, MM_SWAPENTS = 2, MM_SHMEMPAGES = 3 };

// Address-space flag bits (the flags word).
namespace mmf {
constexpr unsigned int top_down = 31;
constexpr unsigned int deny_write_exec = 28;
constexpr unsigned int has_pinned = 27; // a page of this space was pinned once
constexpr unsigned int oom_skip = 21;
} // namespace mmf

struct mm_struct {
	maple_tree area_tree; // [start, end - 1] -> area; guarded by mmap_lock
	int area_count;
	int space_users; // atomic: the tasks running in this space; the last mmput releases it
	rw_semaphore mmap_lock;
	u32 write_epoch;
	spinlock_t tables_lock;
	u64* pgd; // top-level page table, or null before one is set up
	mm_context context; // the CPU's view: context id, TLB generation, CPUs that may cache it
	s32 flush_pending_count; // atomic: unmap gathers in progress that may not have flushed yet
	unsigned long pgtables_bytes; // table pages below the top level (under tables_lock)
	long rss[4]; // resident pages by MM_* counter (under tables_lock)

	// Page counters (under mmap_lock; stack growth also under tables_lock).
	unsigned long total_vm;
	unsigned long peak_vm;
	unsigned long locked_vm;
	unsigned long data_pages;
	unsigned long exec_pages;
	unsigned long stack_pages;
	unsigned long peak_rss;

	// Layout.
	unsigned long search_base;    // start of the top-down search
	unsigned long bottom_up_base; // start of the bottom-up search
	unsigned long task_size;
	unsigned long flags; // mmf bits
	unsigned long default_area_flags;
	unsigned long code_start, code_end;
	unsigned long data_start, data_end;
	unsigned long heap_start, brk;
	unsigned long stack_start;
	unsigned long arg_start, arg_end, env_start, env_end; // the strings exec left on the stack
	file* exe_file; // the program the space was made for (counted), or null
	binfmt* exec_format; // the format handler that loaded it, or null
	// The auxiliary vector exec gave the program: key-value pairs up to and
	// including the first zero key.
	unsigned long saved_auxv[2 * 25];
	mmu_notifier_subscriptions* notifier_subscriptions; // under mmap_lock held for writing
	u32 membarrier_state; // atomic: MEMBARRIER_STATE_ bits, set only, cleared by exec
};

} // namespace tarvo
