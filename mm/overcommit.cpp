// Committed-memory accounting and the overcommit policies.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>
#include <tarvo/mman.h>
#include <tarvo/mmzone.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/seams/swap.h>
#include <tarvo/workqueue.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/vmstat.h>

namespace tarvo {

// Without credentials only the kernel runs, and the kernel holds every
// capability: the admin reserve is then granted.
int overcommit_memory = OVERCOMMIT_GUESS;
int overcommit_ratio = 50;
unsigned long overcommit_kbytes;
unsigned long user_reserve_kbytes = 1UL << 17; // 128 MiB
unsigned long admin_reserve_kbytes = 1UL << 13; // 8 MiB

percpu_counter committed_pages;

namespace {

constexpr unsigned int kb_per_page_shift = PAGE_SHIFT - 10;

s32 batch; // written by policy changes, read racily by every charge

long swap_pages() { return &total_swap_pages ? READ_ONCE(total_swap_pages) : 0; }

bool current_is_admin() { return cap_vm_enough_memory_admin() == 0; }

void fold_this_cpu(work_item*) { percpu_counter_sync(&committed_pages); }

// Folds every CPU's delta into the total, so that the strict policy reads
// an error of at most the new, small batch.
void fold_all_cpus()
{
	if (wq_run_on_each_cpu(fold_this_cpu) == 0)
		return;
	// No workers yet (or no memory for the items): fold what this CPU
	// holds; the other CPUs' error stays bounded by the old batch.
	fold_this_cpu(nullptr);
}

void report_refusal(long pages)
{
	static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (!___ratelimit(&rs, "__vm_enough_memory"))
		return;
	int pid = task_pid_nr_current();
	const char* comm = task_comm(get_current());
	pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n", "__vm_enough_memory", pid,
		comm, static_cast<unsigned long>(pages) << PAGE_SHIFT);
}

// The strict policy's limit for this request; may be negative when the
// reserves exceed the limit.
long strict_allowance(const mm_struct* mm, bool cap_sys_admin)
{
	long allowed = static_cast<long>(commit_limit());
	if (!cap_sys_admin)
		allowed -= static_cast<long>(admin_reserve_kbytes >> kb_per_page_shift);
	if (mm) {
		unsigned long total_vm = mm->total_vm;
		unsigned long reserve = user_reserve_kbytes >> kb_per_page_shift;
		allowed -= static_cast<long>(min(total_vm / 32, reserve));
	}
	return allowed;
}

bool policy_allows(const mm_struct* mm, long pages, bool cap_sys_admin)
{
	switch (READ_ONCE(overcommit_memory)) {
	case OVERCOMMIT_ALWAYS:
		return true;
	case OVERCOMMIT_GUESS:
		return pages <= static_cast<long>(totalram_pages()) + swap_pages();
	default: {
		s64 committed = max<s64>(percpu_counter_read(&committed_pages), 0);
		return committed < strict_allowance(mm, cap_sys_admin);
	}
	}
}

// ---- sysctl text -------------------------------------------------------------

int parse(const char* text, int* out) { return kstrtoint(text, 10, out); }
int parse(const char* text, unsigned long* out) { return kstrtoul(text, 10, out); }
int format(char* buffer, size_t size, int value) { return snprintf(buffer, size, "%d\n", value); }
int format(char* buffer, size_t size, unsigned long value) { return snprintf(buffer, size, "%lu\n", value); }

// Parses the written text; -EINVAL when it is too long to be a number.
template <typename T>
int parse_written(T* out, const char* buffer, size_t length)
{
	char text[32];
	if (length >= sizeof(text))
		return -EINVAL;
	memcpy(text, buffer, length);
	text[length] = '\0';
	return parse(text, out);
}

template <typename T>
int show(char* buffer, size_t* length, T value)
{
	int n = format(buffer, *length, value);
	if (n < 0 || static_cast<size_t>(n) >= *length)
		return -EINVAL;
	*length = static_cast<size_t>(n);
	return 0;
}

// The strict limit's RAM part is given either as a ratio or in KiB:
// writing one form clears the other.
template <typename T, typename O>
int replace_allowance(bool write, char* buffer, size_t* length, T* value, O* other)
{
	if (!write)
		return show(buffer, length, READ_ONCE(*value));
	T v;
	int err = parse_written(&v, buffer, *length);
	if (err)
		return err;
	WRITE_ONCE(*value, v);
	WRITE_ONCE(*other, O{});
	return 0;
}

} // namespace

s32 commit_batch_for(int policy)
{
	unsigned long cpus = max(cpumask_weight(cpu_present_mask), 1u);
	unsigned long floor = max(2 * cpus, 32UL);
	unsigned long memory = totalram_pages() / cpus / (policy == OVERCOMMIT_NEVER ? 256 : 4);
	memory = min(memory, 2147483647UL);
	return static_cast<s32>(max(memory, floor));
}

void commit_batch_update(int policy) { WRITE_ONCE(batch, commit_batch_for(policy)); }

s32 commit_batch()
{
	s32 b = READ_ONCE(batch);
	return b ? b : percpu_counter_batch;
}

unsigned long commit_limit()
{
	unsigned long allowed;
	if (READ_ONCE(overcommit_kbytes))
		allowed = READ_ONCE(overcommit_kbytes) >> kb_per_page_shift;
	else // a negative ratio allows nothing rather than wrapping to a huge limit
		allowed = totalram_pages() * static_cast<unsigned long>(max(READ_ONCE(overcommit_ratio), 0)) / 100;
	return allowed + static_cast<unsigned long>(swap_pages());
}

int __vm_enough_memory(const mm_struct* mm, long pages, bool cap_sys_admin)
{
	vm_acct_memory(pages);
	if (policy_allows(mm, pages, cap_sys_admin))
		return 0;
	report_refusal(pages);
	vm_unacct_memory(pages);
	return -ENOMEM;
}

int vm_enough_memory(const mm_struct* mm, long pages) { return __vm_enough_memory(mm, pages, current_is_admin()); }

unsigned long vm_memory_committed()
{
	s64 sum = percpu_counter_sum(&committed_pages);
	return sum > 0 ? static_cast<unsigned long>(sum) : 0;
}

int overcommit_policy_handler(bool write, char* buffer, size_t* length)
{
	if (!write)
		return show(buffer, length, READ_ONCE(overcommit_memory));
	int policy;
	int err = parse_written(&policy, buffer, *length);
	if (err)
		return err;
	if (policy < OVERCOMMIT_GUESS || policy > OVERCOMMIT_NEVER)
		return -EINVAL;
	// The strict policy must not start while CPUs hold large deltas.
	commit_batch_update(policy);
	if (policy == OVERCOMMIT_NEVER)
		fold_all_cpus();
	WRITE_ONCE(overcommit_memory, policy);
	return 0;
}

int overcommit_ratio_handler(bool write, char* buffer, size_t* length)
{
	return replace_allowance(write, buffer, length, &overcommit_ratio, &overcommit_kbytes);
}

int overcommit_kbytes_handler(bool write, char* buffer, size_t* length)
{
	return replace_allowance(write, buffer, length, &overcommit_kbytes, &overcommit_ratio);
}

int committed_pages_init()
{
	int err = percpu_counter_init(&committed_pages, 0, GFP_KERNEL);
	if (err)
		return err;
	commit_batch_update(overcommit_memory);
	return 0;
}

void reserves_init(unsigned long free_pages)
{
	unsigned long free_kbytes = free_pages << kb_per_page_shift;
	user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
	admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
}

namespace {

int reserves_start()
{
	reserves_init(global_zone_page_state(NR_FREE_PAGES));
	return 0;
}

} // namespace

early_initcall(committed_pages_init);
subsys_initcall(reserves_start);

} // namespace tarvo
