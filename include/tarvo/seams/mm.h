// What of process address spaces is not built yet, or is reached from code
// that cannot include the address-space headers: a task's argument area, and
// what the x86 page-fault handler asks of the fault core (area lookups with
// their locks, the core itself, an area's access bits and description) and
// what frame-mapping tracking asks of an area.
// Weak references: absent, no task has arguments to copy and user faults
// are refused.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

// Bytes copied from the task's argument area, 0 without an address space.
__attribute__((weak)) int task_cmdline_copy(task_struct* task, char* buffer, size_t buflen);

struct vm_area_struct;
struct pt_regs;
using vm_fault_t = unsigned int;

// Fault flags (the core's names and values).
constexpr u32 FAULTF_WRITE = 0x1;
constexpr u32 FAULTF_MAY_RETRY = 0x4;
constexpr u32 FAULTF_FATAL_SIGNALS = 0x10;
constexpr u32 FAULTF_SECOND_TRY = 0x20;
constexpr u32 FAULTF_FROM_USER = 0x40;
constexpr u32 FAULTF_EXEC = 0x100;
constexpr u32 FAULTF_ANY_SIGNAL = 0x200;
constexpr u32 FAULTF_AREA_LOCK = 0x1000;
constexpr u32 FAULTF_DEFAULT = FAULTF_MAY_RETRY | FAULTF_FATAL_SIGNALS | FAULTF_ANY_SIGNAL;

// Fault results.
constexpr vm_fault_t VM_FAULT_OOM = 0x1;
constexpr vm_fault_t VM_FAULT_BUS_ERROR = 0x2;
constexpr vm_fault_t VM_FAULT_DID_IO = 0x4; // major
constexpr vm_fault_t VM_FAULT_POISONED = 0x10;
constexpr vm_fault_t VM_FAULT_POISONED_HUGE = 0x20;
constexpr vm_fault_t VM_FAULT_BAD_ACCESS = 0x40;
constexpr vm_fault_t VM_FAULT_AGAIN = 0x400;	       // retry
constexpr vm_fault_t VM_FAULT_UNLOCKED_DONE = 0x4000; // completed, lock dropped
constexpr vm_fault_t VM_FAULT_ANY_ERROR = 0x873;

// Area access bits.
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4;

// The area holding address with its own read lock, or null.
__attribute__((weak)) vm_area_struct* area_read_lock_by_addr(mm_struct* mm, unsigned long address);
__attribute__((weak)) void area_read_unlock(vm_area_struct* area);
// The area containing address (the stack grown down to it) with the
// address-space lock held for reading; or null with no lock held.
__attribute__((weak)) vm_area_struct* fault_lock_find_area(mm_struct* mm, unsigned long address, pt_regs* regs);
__attribute__((weak)) void mmap_read_unlock(mm_struct* mm);
__attribute__((weak)) vm_fault_t handle_mm_fault(vm_area_struct* area, unsigned long address, u32 flags,
						 pt_regs* regs);
__attribute__((weak)) unsigned long area_access_flags(const vm_area_struct* area);
// " in <file>[start+size]" for the area holding ip, as a continuation.
__attribute__((weak)) void print_area_of_address(const char* prefix, unsigned long ip);
// The current task's address space, or null.
__attribute__((weak)) mm_struct* current_mm();
// What frame-mapping tracking asks of an area: its span, its flags word
// (written under the area's write lock), and the physical address and
// entry bits of its first mapped page (false when none is present).
__attribute__((weak)) void area_span(const vm_area_struct* area, unsigned long* start, unsigned long* end);
__attribute__((weak)) unsigned long* area_flags_word(vm_area_struct* area);
__attribute__((weak)) bool area_first_frame(vm_area_struct* area, u64* paddr, u64* prot);

} // namespace tarvo
