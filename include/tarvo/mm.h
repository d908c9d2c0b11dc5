// Operations on address spaces: the area tree, mapping and unmapping, the
// program break, sealing and the layout of a new address space.
//
// Unless a comment says otherwise, an operation needs `mmap_lock` held for
// writing. Errors are negative error numbers.
#pragma once

#include <tarvo/vm_area.h>

namespace tarvo {

struct file;

// ---- Address-space set-up and locking --------------------------------------------

// Empty address space with the 64-bit task size and top-down layout.
void mm_record_init(mm_struct* mm);

void mmap_write_lock(mm_struct* mm);
// 0, or -EINTR when a fatal signal is pending while waiting.
[[nodiscard]] int mmap_write_lock_killable(mm_struct* mm);
void mmap_write_unlock(mm_struct* mm);
// Ends the writer's epoch; the caller keeps the lock as a reader.
void mmap_write_downgrade(mm_struct* mm);
void mmap_read_lock(mm_struct* mm);
// 0, or -EINTR (not taken) when a fatal signal is pending while waiting.
[[nodiscard]] int mmap_read_lock_killable(mm_struct* mm);
// True when the read side was taken without waiting.
[[nodiscard]] bool mmap_read_trylock(mm_struct* mm);
void mmap_read_unlock(mm_struct* mm);

// Marks an area write-locked for the current hold of the write side.
void area_write_lock(vm_area_struct* area);
inline bool area_is_write_locked(const vm_area_struct* area)
{
	return area->write_epoch == READ_ONCE(area->mm->write_epoch);
}

// ---- Area records ------------------------------------------------------------------

[[nodiscard]] vm_area_struct* vma_alloc_for_mm(mm_struct* mm);
// A copy of an area (range, flags, backing, hooks); no chains, not in a tree.
[[nodiscard]] vm_area_struct* area_record_dup(const vm_area_struct* area);
// Frees after a grace period (lock-free readers may still hold it).
void area_record_free(vm_area_struct* area);

// ---- Lookups (read side suffices) -----------------------------------------------------

// First area with end > address.
vm_area_struct* find_vma(mm_struct* mm, unsigned long address);
// First area overlapping [start, end).
vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end);
// The area below address (ending at or before it).
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long address);
// The area containing address, or none.
vm_area_struct* vma_lookup(mm_struct* mm, unsigned long address);

// ---- Structural changes ------------------------------------------------------------------

// vm.max_map_count (default 65530, minimum 0).
extern int max_map_count;

enum class merge_state : u8 { start = 0, oom_error = 1, no_merge = 2, success = 3 };

struct vma_merge_request {
	mm_struct* mm;
	unsigned long page_offset; // page offset the result must have at `start`
	vm_area_struct* prev;
	vm_area_struct* next;
	vm_area_struct* target;
	unsigned long start, end;
	unsigned long flags;
	file* backing;
	anon_vma* anon;
	bool just_expand;
	merge_state state;
	bool give_up_on_oom;
};

// Splits `area` at `address` (strictly inside it); the part below
// (new_below) or above becomes a new area.
[[nodiscard]] int vma_split_at(vm_area_struct* area, unsigned long address, bool new_below);

// A new range [start, end) joining its neighbours: the grown area, or null
// with the state telling no merge or out of memory.
vm_area_struct* vma_merge_adjacent(vma_merge_request* req);

// Changes the flags of [start, end) inside `area` (`prev` is the area before
// it, or null): the area now covering exactly that range, merged with its
// neighbours where possible, or an error pointer.
vm_area_struct* area_change_flags(vm_area_struct* prev, vm_area_struct* area, unsigned long start,
				  unsigned long end, unsigned long new_flags);

// Links a new area into the tree and counts it (0 or -ENOMEM).
[[nodiscard]] int area_link_new(mm_struct* mm, vm_area_struct* area);
// Closes and frees an area already out of the tree.
void area_dispose(vm_area_struct* area);

// Unmaps [start, start + length). With release_lock, the write lock is
// downgraded and dropped on success (on failure it is still held).
[[nodiscard]] int unmap_user_range(mm_struct* mm, unsigned long start, unsigned long length, bool release_lock);

// mseal: forbids later structural changes of the areas in the range.
[[nodiscard]] int do_mseal(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags);
// Whether advice number `advice` may discard pages of a sealed area.
bool mseal_allows_discard(const vm_area_struct* area, int advice);

// ---- Accounting -----------------------------------------------------------------------

void area_pages_account(mm_struct* mm, unsigned long flags, long pages);
bool space_limits_allow(mm_struct* mm, unsigned long flags, unsigned long pages);
bool lock_limit_allows(mm_struct* mm, unsigned long flags, unsigned long bytes);

// ---- Layout ------------------------------------------------------------------------------

constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
constexpr unsigned long DEFAULT_MAP_WINDOW = 0x7ffffffff000UL;
constexpr unsigned long TASK_SIZE_32 = 0xffffe000UL;
constexpr unsigned long TASK_SIZE_32_3GB = 0xc0000000UL;

extern int mmap_rnd_bits;          // bits of the mmap base randomisation (28)
extern int legacy_va_layout;       // vm.legacy_va_layout
extern unsigned long mmap_min_addr; // vm.mmap_min_addr (4096)
extern unsigned long stack_guard_gap; // bytes kept free below a growsdown area

// Random page offset for the mmap bases (0 when the task does not randomise).
unsigned long layout_random_pages();
// Chooses top-down or legacy layout and the bases for a new address space.
void layout_choose(mm_struct* mm, unsigned long stack_soft_limit);
bool placement_hint_ok(unsigned long address, unsigned long length, unsigned long task_size);

// The request of the free range search.
struct free_range_request {
	unsigned long flags; // bit 0: top-down
	unsigned long length;
	unsigned long lower_bound;
	unsigned long upper_bound;
	unsigned long alignment_mask;
	unsigned long alignment_offset;
	unsigned long gap_before;
};
constexpr unsigned long FREE_RANGE_TOPDOWN = 1;

// Start of a free range, or -ENOMEM (as an unsigned error value).
unsigned long free_range_search(mm_struct* mm, free_range_request* req);
// Address for a new mapping: the hint when it is free, else a search by the
// address space's layout. An error value on failure.
unsigned long find_free_range_checked(mm_struct* mm, unsigned long hint, unsigned long length, unsigned long flags);

// Guard start of an area: its start less the stack guard gap when it grows down.
unsigned long area_guard_start(const vm_area_struct* area);

// ---- Mapping, unmapping, the program break -----------------------------------------

// Anonymous mapping in `mm` (the lock held for writing). The address, or
// an error value. *populate receives the bytes to fault in afterwards.
unsigned long mmap_do_mapping(mm_struct* mm, unsigned long address, unsigned long length, unsigned long prot,
			      unsigned long flags, unsigned long extra_flags, unsigned long page_offset,
			      unsigned long* populate);
// The same with a file behind the mapping (null: anonymous); the area takes
// its own reference on the file.
unsigned long mmap_do_file_mapping(mm_struct* mm, file* f, unsigned long address, unsigned long length,
				   unsigned long prot, unsigned long flags, unsigned long extra_flags,
				   unsigned long page_offset, unsigned long* populate);
// Takes and drops the lock.
[[nodiscard]] int vm_munmap(mm_struct* mm, unsigned long start, unsigned long length);
// The munmap system call: the lock is dropped inside the unmap.
[[nodiscard]] int munmap_syscall(mm_struct* mm, unsigned long start, unsigned long length);
// The brk system call: always the break in force afterwards.
unsigned long brk_syscall(mm_struct* mm, unsigned long new_brk);
[[nodiscard]] int vm_brk_flags(mm_struct* mm, unsigned long address, unsigned long length, unsigned long flags);

// mprotect: 0 or an error; areas changed before an error keep their protection.
[[nodiscard]] int mprotect_range(mm_struct* mm, unsigned long start, unsigned long length, unsigned long prot);
// Gives [start, end) of `area` new flags (prev: the area before, updated).
[[nodiscard]] int protect_area_part(vm_area_struct** prev, vm_area_struct* area, unsigned long start,
				    unsigned long end, unsigned long new_flags);

// Locking: mlock/mlock2 (flags: MLOCK_ONFAULT 1), munlock, mlockall
// (MCL_CURRENT 1, MCL_FUTURE 2, MCL_ONFAULT 4), munlockall.
bool can_do_mlock();
[[nodiscard]] int do_mlock(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags);
[[nodiscard]] int do_munlock(mm_struct* mm, unsigned long start, unsigned long length);
[[nodiscard]] int do_mlockall(mm_struct* mm, unsigned long flags);
int do_munlockall(mm_struct* mm);
// mincore into a kernel buffer of one byte per page: 0 or an error.
[[nodiscard]] int do_mincore(mm_struct* mm, unsigned long start, unsigned long length, unsigned char* vec);

// madvise on an address space: 0 or an error.
[[nodiscard]] int madvise_common(mm_struct* mm, unsigned long start, unsigned long length, int advice);

// mremap: the resulting address or an error value. msync: 0 or an error.
unsigned long do_mremap(mm_struct* mm, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr);
[[nodiscard]] int do_msync(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags);

// Grows a growsdown area down to addr (write lock held): 0 or an error.
[[nodiscard]] int stack_grow_down(vm_area_struct* area, unsigned long addr);

// Tears down every area (last user gone).
void mm_exit_areas(mm_struct* mm);

// Area flags to page-table protection, and a protection rebuilt for new flags.
u64 vm_get_page_prot(unsigned long vm_flags);
u64 protection_rebuild(u64 old_prot, unsigned long vm_flags);

} // namespace tarvo
