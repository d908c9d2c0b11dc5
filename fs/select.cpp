// select, pselect6, poll and ppoll, and the wait-queue glue of their poll
// table: each polled file's queues get a wake-up entry that marks the call
// triggered and wakes it. `triggered` is set after a write barrier and
// cleared with a full barrier after each sleep, so a wake-up between a pass
// and the sleep is never lost; entries stay queued until poll_freewait.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/hrtimer.h>
#include <tarvo/ktime.h>
#include <tarvo/poll.h>
#include <tarvo/sched.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/timekeeping.h>
#include <tarvo/util.h>

#include "select_internal.h"

namespace tarvo {

struct poll_entry_page {
	poll_entry_page* next;
	poll_wait_entry* next_free;
	poll_wait_entry entries[(4096 - 2 * sizeof(void*)) / sizeof(poll_wait_entry)];
};
static_assert(sizeof(poll_entry_page) <= 4096);

__poll_t vfs_poll(file* f, poll_wait_table* table)
{
	if (!f->f_op || !f->f_op->poll)
		return DEFAULT_POLLMASK;
	return f->f_op->poll(f, table);
}

namespace {

int poll_wake_entry(wait_entry* wait, unsigned int mode, int sync, void* key)
{
	auto* entry = entry_of(wait, poll_wait_entry, wait);
	__poll_t events = static_cast<__poll_t>(reinterpret_cast<unsigned long>(key));
	if (key && !(events & entry->key))
		return 0;
	auto* pwq = static_cast<poll_waits*>(wait->private_);
	smp_wmb();
	WRITE_ONCE(pwq->triggered, 1);
	// The entry stays queued: wake the task without removing it.
	return task_wake_up(pwq->waiting_task, mode, sync);
}

poll_wait_entry* poll_get_entry(poll_waits* pwq)
{
	if (pwq->stack_used < static_cast<int>(POLL_INLINE_ENTRIES))
		return &pwq->stack_entries[pwq->stack_used++];
	poll_entry_page* page = pwq->pages;
	if (!page || page->next_free == page->entries + ARRAY_SIZE(page->entries)) {
		auto* fresh = static_cast<poll_entry_page*>(kmalloc(sizeof(poll_entry_page), GFP_KERNEL));
		if (!fresh) {
			pwq->error = -ENOMEM;
			return nullptr;
		}
		fresh->next = page;
		fresh->next_free = fresh->entries;
		pwq->pages = fresh;
		page = fresh;
	}
	return page->next_free++;
}

void poll_register_wait(file* f, waitqueue_head* queue, poll_wait_table* table)
{
	auto* pwq = entry_of(table, poll_waits, table);
	poll_wait_entry* entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->file_ref = file_take_ref(f);
	entry->queue = queue;
	entry->key = table->key;
	init_waitqueue_func_entry(&entry->wait, poll_wake_entry, pwq);
	add_wait_queue(queue, &entry->wait);
}

void poll_entry_free(poll_wait_entry* entry)
{
	remove_wait_queue(entry->queue, &entry->wait);
	fput(entry->file_ref);
}

// Sleeps unless already triggered; 0 when the time-out passed.
int poll_schedule_wait(poll_waits* pwq, unsigned int state, const ktime_t* expires, u64 slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!READ_ONCE(pwq->triggered))
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// Pairs with the barrier in poll_wake_entry: clear before the next pass.
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

// Timer slack for the remaining time, in nanoseconds.
u64 select_slack_estimate(const poll_deadline& end)
{
	if (!end.limited)
		return 0;
	s64 remaining = end.at - ktime_get();
	if (remaining < 0)
		remaining = 0;
	u64 divisor = task_nice(get_current()) > 0 ? 200 : 1000;
	u64 slack = static_cast<u64>(remaining) / divisor;
	return min<u64>(slack, 100000000);
}

bool pending_signal() { return task_signal_pending(get_current()); }

// Sets a scan's wait table up: a zero time-out never registers or sleeps.
poll_wait_table* scan_wait_init(poll_waits* pwq, const poll_deadline& end, bool* timed_out, u64* slack);

} // namespace

void poll_initwait(poll_waits* pwq)
{
	init_poll_funcptr(&pwq->table, poll_register_wait);
	pwq->pages = nullptr;
	pwq->waiting_task = get_current();
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->stack_used = 0;
}

void poll_freewait(poll_waits* pwq)
{
	for (int i = 0; i < pwq->stack_used; i++)
		poll_entry_free(&pwq->stack_entries[i]);
	poll_entry_page* page = pwq->pages;
	while (page) {
		for (poll_wait_entry* e = page->next_free; e > page->entries;)
			poll_entry_free(--e);
		poll_entry_page* next = page->next;
		kfree(page);
		page = next;
	}
}

namespace {

poll_wait_table* scan_wait_init(poll_waits* pwq, const poll_deadline& end, bool* timed_out, u64* slack)
{
	poll_initwait(pwq);
	*timed_out = end.limited && end.zero;
	if (*timed_out)
		pwq->table.queue_proc = nullptr;
	*slack = *timed_out ? 0 : select_slack_estimate(end);
	return &pwq->table;
}

} // namespace

int poll_deadline_set(poll_deadline* end, s64 seconds, s64 nanoseconds)
{
	if (seconds < 0 || nanoseconds < 0 || nanoseconds > 999999999)
		return -EINVAL;
	end->limited = true;
	if (!seconds && !nanoseconds) {
		end->at = 0;
		end->zero = true;
		return 0;
	}
	end->zero = false;
	// Beyond about 292 years the wait has no practical end.
	if (seconds >= 9223372036LL) {
		end->limited = false;
		return 0;
	}
	end->at = ktime_add_safe(ktime_get(), ktime_set(seconds, static_cast<unsigned long>(nanoseconds)));
	return 0;
}

// --- select ---

namespace {

constexpr __poll_t POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr __poll_t POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL;
constexpr __poll_t POLLEX_SET = POLLPRI | POLLNVAL;

struct fd_sets {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

// The highest requested descriptor + 1, or -EBADF when one is not open.
int select_max_fd(unsigned int n, const fd_sets& sets)
{
	task_files* files = current_files();
	if (!files)
		return 0;
	RcuReadGuard guard;
	fd_table* fdt = rcu_dereference(files->tf_table);
	n = min(n, fdt->fdt_capacity);
	unsigned int words = (n + BITS_PER_FD_WORD - 1) / BITS_PER_FD_WORD;
	int max = -1;
	for (unsigned int word = words; word-- > 0;) {
		unsigned long set = sets.in[word] | sets.out[word] | sets.ex[word];
		unsigned int bits_here = min<unsigned int>(BITS_PER_FD_WORD, n - word * BITS_PER_FD_WORD);
		if (bits_here < BITS_PER_FD_WORD)
			set &= (1UL << bits_here) - 1;
		if (!set)
			continue;
		if (set & ~fdt->fdt_open[word])
			return -EBADF;
		if (max < 0)
			max = static_cast<int>(word * BITS_PER_FD_WORD + 63 - static_cast<unsigned int>(__builtin_clzl(set)));
	}
	return max + 1;
}

__poll_t select_poll_one(unsigned int fd, poll_wait_table* table, __poll_t key)
{
	fd_ref ref = fdget(fd);
	file* f = fd_file(ref);
	if (!f)
		return POLLNVAL;
	table->key = key;
	__poll_t mask = vfs_poll(f, table);
	fd_put(ref);
	return mask;
}

int select_scan(unsigned int n, fd_sets& sets, const poll_deadline& end)
{
	int max = select_max_fd(n, sets);
	if (max < 0)
		return max;
	n = static_cast<unsigned int>(max);

	poll_waits table_storage;
	bool timed_out;
	u64 slack;
	poll_wait_table* wait = scan_wait_init(&table_storage, end, &timed_out, &slack);

	int retval = 0;
	for (;;) {
		for (unsigned int word = 0; word * BITS_PER_FD_WORD < n; word++) {
			unsigned long in = sets.in[word], out = sets.out[word], ex = sets.ex[word];
			unsigned long all = in | out | ex;
			if (!all)
				continue;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			for (unsigned int bit = 0; bit < BITS_PER_FD_WORD; bit++) {
				unsigned int fd = word * BITS_PER_FD_WORD + bit;
				unsigned long b = 1UL << bit;
				if (fd >= n)
					break;
				if (!(all & b))
					continue;
				__poll_t key = POLLEX_SET;
				if (in & b)
					key |= POLLIN_SET;
				if (out & b)
					key |= POLLOUT_SET;
				__poll_t mask = select_poll_one(fd, wait, key);
				if ((mask & POLLIN_SET) && (in & b)) {
					res_in |= b;
					retval++;
					wait->queue_proc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & b)) {
					res_out |= b;
					retval++;
					wait->queue_proc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & b)) {
					res_ex |= b;
					retval++;
					wait->queue_proc = nullptr;
				}
			}
			sets.res_in[word] = res_in;
			sets.res_out[word] = res_out;
			sets.res_ex[word] = res_ex;
			cond_resched();
		}
		wait->queue_proc = nullptr;
		if (retval || timed_out || pending_signal())
			break;
		if (table_storage.error) {
			retval = table_storage.error;
			break;
		}
		if (!poll_schedule_wait(&table_storage, TASK_INTERRUPTIBLE, end.limited ? &end.at : nullptr, slack))
			timed_out = true;
	}
	poll_freewait(&table_storage);
	return retval;
}

} // namespace

int select_core(int n, unsigned long* inp, unsigned long* outp, unsigned long* exp, const poll_deadline& end)
{
	if (n < 0)
		return -EINVAL;
	task_files* files = current_files();
	unsigned int cap = files ? READ_ONCE(files->tf_table)->fdt_capacity : 0;
	unsigned int max_fds = min(static_cast<unsigned int>(n), cap);

	size_t words = (max_fds + BITS_PER_FD_WORD - 1) / BITS_PER_FD_WORD;
	size_t set_bytes = words * sizeof(unsigned long);
	unsigned long stack_sets[256 / sizeof(unsigned long)];
	unsigned long* bits = stack_sets;
	if (set_bytes > sizeof(stack_sets) / 6) {
		bits = static_cast<unsigned long*>(kvmalloc(6 * set_bytes, GFP_KERNEL));
		if (!bits)
			return -ENOMEM;
	}
	fd_sets sets{bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
	int ret = 0;
	const unsigned long* user_in[3] = {inp, outp, exp};
	unsigned long* req[3] = {sets.in, sets.out, sets.ex};
	for (int i = 0; i < 3; i++) {
		if (!user_in[i])
			memset(req[i], 0, set_bytes);
		else if (copy_from_user(req[i], user_in[i], set_bytes))
			ret = -EFAULT;
	}
	if (!ret) {
		memset(sets.res_in, 0, 3 * set_bytes);
		ret = select_scan(max_fds, sets, end);
		if (ret == 0 && pending_signal())
			ret = -ERESTARTNOHAND;
	}
	if (ret >= 0) {
		unsigned long* user_out[3] = {inp, outp, exp};
		unsigned long* res[3] = {sets.res_in, sets.res_out, sets.res_ex};
		for (int i = 0; i < 3; i++)
			if (user_out[i] && copy_to_user(user_out[i], res[i], set_bytes))
				ret = -EFAULT;
	}
	if (bits != stack_sets)
		kvfree(bits);
	return ret;
}

// --- poll ---

namespace {

using user_pollfd = poll_record;

constexpr unsigned int POLL_STACK_RECORDS = 30;
constexpr unsigned int POLL_BLOCK_RECORDS = 510;
constexpr __poll_t POLL_DEFINED_BITS = 0x27ff;

// Records in blocks: the first on the caller's stack, the rest allocated
// with their records behind the header.
struct poll_block {
	poll_block* next;
	unsigned int len;
	user_pollfd* entries;
};

__poll_t poll_one(user_pollfd* p, poll_wait_table* table)
{
	if (p->fd < 0)
		return 0;
	fd_ref ref = fdget(static_cast<unsigned int>(p->fd));
	file* f = fd_file(ref);
	if (!f)
		return POLLNVAL;
	__poll_t filter = (static_cast<u16>(p->events) & POLL_DEFINED_BITS) | POLLERR | POLLHUP;
	table->key = filter;
	__poll_t mask = vfs_poll(f, table) & filter;
	fd_put(ref);
	return mask;
}

int poll_scan(poll_block* list, const poll_deadline& end)
{
	poll_waits table_storage;
	bool timed_out;
	u64 slack;
	poll_wait_table* wait = scan_wait_init(&table_storage, end, &timed_out, &slack);

	int count = 0;
	for (;;) {
		for (poll_block* b = list; b; b = b->next) {
			for (unsigned int i = 0; i < b->len; i++) {
				user_pollfd* p = &b->entries[i];
				__poll_t mask = poll_one(p, wait);
				p->revents = static_cast<s16>(mask);
				if (mask) {
					count++;
					wait->queue_proc = nullptr;
				}
			}
			cond_resched();
		}
		wait->queue_proc = nullptr;
		if (!count) {
			count = table_storage.error;
			if (pending_signal())
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;
		if (!poll_schedule_wait(&table_storage, TASK_INTERRUPTIBLE, end.limited ? &end.at : nullptr, slack))
			timed_out = true;
	}
	poll_freewait(&table_storage);
	return count;
}

} // namespace

int poll_records(poll_record* records, unsigned int count, const poll_deadline& end)
{
	poll_block block{nullptr, count, records};
	return poll_scan(&block, end);
}

int poll_core(void* ufds, unsigned int nfds, const poll_deadline& end)
{
	if (nfds > current_nofile_limit())
		return -EINVAL;
	user_pollfd stack_records[POLL_STACK_RECORDS];
	poll_block head{nullptr, min(nfds, POLL_STACK_RECORDS), stack_records};
	auto* user = static_cast<user_pollfd*>(ufds);
	int err = 0;
	poll_block* walk = &head;
	unsigned int left = nfds;
	for (;;) {
		if (copy_from_user(walk->entries, user + (nfds - left), walk->len * sizeof(user_pollfd))) {
			err = -EFAULT;
			break;
		}
		left -= walk->len;
		if (!left)
			break;
		unsigned int len = min(left, POLL_BLOCK_RECORDS);
		auto* next =
			static_cast<poll_block*>(kmalloc(sizeof(poll_block) + len * sizeof(user_pollfd), GFP_KERNEL));
		if (!next) {
			err = -ENOMEM;
			break;
		}
		*next = poll_block{nullptr, len, reinterpret_cast<user_pollfd*>(next + 1)};
		walk->next = next;
		walk = next;
	}
	if (!err) {
		err = poll_scan(&head, end);
		unsigned int done = 0;
		for (poll_block* b = &head; b && err != -EFAULT; b = b->next) {
			for (unsigned int i = 0; i < b->len; i++, done++) {
				if (copy_to_user(&user[done].revents, &b->entries[i].revents, sizeof(s16))) {
					err = -EFAULT;
					break;
				}
			}
		}
	}
	while (head.next) {
		poll_block* next = head.next->next;
		kfree(head.next);
		head.next = next;
	}
	return err;
}

} // namespace tarvo
