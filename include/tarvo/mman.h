// Committed-memory accounting: how many pages private writable mappings
// have been promised, and the policy that decides whether a new promise
// may be made.
//
// Policies ("vm.overcommit_memory"): 0 guess (refuse only a single request
// larger than RAM plus swap), 1 always allow, 2 never overcommit (the
// promised total stays below the commit limit minus reserves).
//
// The counter is per-CPU with a batch: a CPU may hold up to a batch of
// pages not yet folded into the shared total, so the strict check reads a
// value that is off by at most batch x CPUs. Switching to policy 2 shrinks
// the batch and folds every CPU's delta before the policy takes effect.
#pragma once

#include <tarvo/percpu_counter.h>
#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;

constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;

// The "vm" sysctl values. Writers of the first three go through the
// handlers below; the reserves are plain values.
extern int overcommit_memory;
extern int overcommit_ratio;            // percent of RAM in the strict limit
extern unsigned long overcommit_kbytes; // RAM allowance in KiB; overrides the ratio when nonzero
extern unsigned long user_reserve_kbytes;
extern unsigned long admin_reserve_kbytes;

// Pages committed by private writable mappings.
extern percpu_counter committed_pages;

// The counter's batch for a policy: max(RAM pages / present CPUs / 256
// under policy 2 (/ 4 otherwise), max(2 x CPUs, 32)).
s32 commit_batch_for(int policy);
void commit_batch_update(int policy);
s32 commit_batch();

// Pages that may be committed under policy 2 before reserves: the RAM
// allowance plus all swap.
unsigned long commit_limit();

// Charges pages to the counter: 0, or -ENOMEM (nothing charged) when the
// policy refuses. `mm`: the address space the pages are for, or none.
[[nodiscard]] int __vm_enough_memory(const mm_struct* mm, long pages, bool cap_sys_admin);
// The same with the administrator capability of the current task.
[[nodiscard]] int vm_enough_memory(const mm_struct* mm, long pages);
inline void vm_acct_memory(long pages) { percpu_counter_add_batch(&committed_pages, pages, commit_batch()); }
inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

// The exact committed total, at least 0.
unsigned long vm_memory_committed();

// Sysctl handlers: `write` parses the text in buffer[0, *length) and
// stores it (0 or -EINVAL); a read formats the value with a newline into
// the buffer and sets *length (-EINVAL when it does not fit).
int overcommit_policy_handler(bool write, char* buffer, size_t* length);
int overcommit_ratio_handler(bool write, char* buffer, size_t* length);
int overcommit_kbytes_handler(bool write, char* buffer, size_t* length);

// Start-up: the counter with the boot policy's batch, then the reserves
// from the free memory (min(free KiB / 32, their defaults)).
[[nodiscard]] int committed_pages_init();
void reserves_init(unsigned long free_pages);

} // namespace tarvo
