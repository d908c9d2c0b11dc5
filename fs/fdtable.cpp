// Descriptor tables: allocation of the lowest free descriptor, growth,
// lock-free lookup, installation and removal. The system calls built on
// them (close, dup*, close_range) are in fs/file_calls.cpp.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/find.h>
#include <tarvo/open.h>
#include <tarvo/log2.h>
#include <tarvo/minmax.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

namespace tarvo {

unsigned int sysctl_nr_open = 1024 * 1024;

namespace {

constexpr unsigned long word_bits = BITS_PER_FD_WORD;

unsigned int words_for(unsigned int bits) { return (bits + word_bits - 1) / word_bits; }

void files_init(task_files* files)
{
	memset(files, 0, sizeof(*files));
	atomic_set(&files->tf_users, 1);
	__init_waitqueue_head(&files->tf_resize_wait, "&newf->resize_wait", nullptr);
	spin_lock_init(&files->tf_lock);
	fd_table* fdt = &files->tf_first_table;
	fdt->fdt_capacity = NR_OPEN_DEFAULT;
	fdt->fdt_slots = files->tf_first_slots;
	fdt->fdt_cloexec = &files->tf_cloexec_first;
	fdt->fdt_open = &files->tf_open_first;
	fdt->fdt_full = &files->tf_full_first;
	files->tf_table = fdt;
}

bool fdt_is_embedded(const task_files* files, const fd_table* fdt) { return fdt == &files->tf_first_table; }

void fdtable_free(fd_table* fdt)
{
	kvfree(fdt->fdt_slots);
	kvfree(fdt->fdt_open);
	kfree(fdt);
}

void fdtable_free_rcu(rcu_head* head) { fdtable_free(entry_of(head, fd_table, fdt_rcu)); }

} // namespace

// A table for at least `wanted` slots: the next power of two, capped by
// "nr_open" rounded down to a multiple of 64.
[[nodiscard]] fd_table* fdtable_alloc(unsigned int wanted)
{
	unsigned long capacity = roundup_pow_of_two(max(wanted, 1u));
	if (capacity < word_bits)
		capacity = word_bits;
	unsigned int nr_open = READ_ONCE(sysctl_nr_open);
	if (capacity > nr_open) {
		capacity = nr_open & ~(word_bits - 1);
		if (capacity < wanted)
			return ERR_PTR<fd_table>(-EMFILE);
	}
	if (capacity >= FD_CAPACITY_LIMIT)
		return ERR_PTR<fd_table>(-EMFILE);

	auto* fdt = static_cast<fd_table*>(kzalloc(sizeof(fd_table), GFP_KERNEL_ACCOUNT));
	if (!fdt)
		return ERR_PTR<fd_table>(-ENOMEM);
	fdt->fdt_capacity = static_cast<unsigned int>(capacity);
	fdt->fdt_slots = static_cast<file**>(kvmalloc(capacity * sizeof(file*), GFP_KERNEL_ACCOUNT));
	// One block: open bits, close-on-exec bits, full bits.
	size_t bits_bytes = capacity / 8;
	size_t full_bytes = words_for(words_for(static_cast<unsigned int>(capacity))) * sizeof(unsigned long);
	size_t block = max<size_t>(2 * bits_bytes + full_bytes, 64);
	auto* bitmaps = static_cast<unsigned long*>(kvmalloc(block, GFP_KERNEL_ACCOUNT));
	if (!fdt->fdt_slots || !bitmaps) {
		kvfree(fdt->fdt_slots);
		kvfree(bitmaps);
		kfree(fdt);
		return ERR_PTR<fd_table>(-ENOMEM);
	}
	fdt->fdt_open = bitmaps;
	fdt->fdt_cloexec = bitmaps + capacity / word_bits;
	fdt->fdt_full = bitmaps + 2 * capacity / word_bits;
	return fdt;
}

task_files* files_alloc()
{
	auto* files = static_cast<task_files*>(kmalloc(sizeof(task_files), GFP_KERNEL_ACCOUNT));
	if (files)
		files_init(files);
	return files;
}

namespace {

// Copies the live part of `from` into the larger `to`, zeroing the rest.
void fdtable_copy(fd_table* to, const fd_table* from)
{
	unsigned int old = from->fdt_capacity, cap = to->fdt_capacity;
	memcpy(to->fdt_slots, from->fdt_slots, old * sizeof(file*));
	memset(to->fdt_slots + old, 0, (cap - old) * sizeof(file*));
	memcpy(to->fdt_open, from->fdt_open, old / 8);
	memset(reinterpret_cast<char*>(to->fdt_open) + old / 8, 0, (cap - old) / 8);
	memcpy(to->fdt_cloexec, from->fdt_cloexec, old / 8);
	memset(reinterpret_cast<char*>(to->fdt_cloexec) + old / 8, 0, (cap - old) / 8);
	unsigned int full_old = words_for(old / word_bits), full_new = words_for(cap / word_bits);
	memcpy(to->fdt_full, from->fdt_full, full_old * sizeof(unsigned long));
	memset(to->fdt_full + full_old, 0, (full_new - full_old) * sizeof(unsigned long));
}

// Grows the table so that `nr` fits; called and returning with tf_lock
// held, dropping it to allocate. 0: nothing changed, 1: the table changed
// or we waited (the caller looks again), negative: error.
int files_expand(task_files* files, unsigned int nr) __requires(files->tf_lock)
{
	int result = 0;
	for (;;) {
		fd_table* fdt = files->tf_table;
		if (nr < fdt->fdt_capacity)
			return result;
		if (nr >= READ_ONCE(sysctl_nr_open))
			return -EMFILE;
		if (!files->tf_resizing)
			break;
		spin_unlock(&files->tf_lock);
		wait_event(files->tf_resize_wait, [files]() { return !READ_ONCE(files->tf_resizing); });
		spin_lock(&files->tf_lock);
		result = 1;
	}

	files->tf_resizing = true;
	spin_unlock(&files->tf_lock);
	fd_table* bigger = fdtable_alloc(nr + 1);
	// Every lock-free installer must have seen tf_resizing before we copy.
	if (atomic_read(&files->tf_users) > 1)
		synchronize_rcu();
	spin_lock(&files->tf_lock);
	if (IS_ERR(bigger)) {
		result = static_cast<int>(PTR_ERR(bigger));
	} else {
		fd_table* cur = files->tf_table;
		BUG_ON(nr < cur->fdt_capacity || bigger->fdt_capacity < cur->fdt_capacity);
		fdtable_copy(bigger, cur);
		rcu_assign_pointer(files->tf_table, bigger);
		if (!fdt_is_embedded(files, cur))
			call_rcu(&cur->fdt_rcu, fdtable_free_rcu);
		result = 1;
	}
	files->tf_resizing = false;
	wake_up_all(&files->tf_resize_wait);
	return result;
}

void fd_mark_open(fd_table* fdt, unsigned int fd)
{
	__set_bit(fd, fdt->fdt_open);
	unsigned int word = fd / word_bits;
	if (!~fdt->fdt_open[word])
		__set_bit(word, fdt->fdt_full);
}

void fd_mark_free(fd_table* fdt, unsigned int fd)
{
	__clear_bit(fd, fdt->fdt_open);
	__clear_bit(fd / word_bits, fdt->fdt_full);
}

void fd_set_cloexec_bit(fd_table* fdt, unsigned int fd, bool on)
{
	if (on)
		__set_bit(fd, fdt->fdt_cloexec);
	else
		__clear_bit(fd, fdt->fdt_cloexec);
}

// The lowest free descriptor at or above `from`, or the capacity.
unsigned int fd_find_free(const fd_table* fdt, unsigned int from)
{
	unsigned int cap = fdt->fdt_capacity;
	if (from >= cap)
		return cap;
	unsigned int word = from / word_bits;
	unsigned int free_word = static_cast<unsigned int>(find_next_zero_bit(fdt->fdt_full, cap / word_bits, word));
	if (free_word >= cap / word_bits)
		return cap;
	if (free_word * word_bits > from)
		from = free_word * word_bits;
	return static_cast<unsigned int>(find_next_zero_bit(fdt->fdt_open, cap, from));
}

int fd_alloc_range(task_files* files, unsigned int start, unsigned long end, unsigned int open_flags)
{
	SpinGuard guard(files->tf_lock);
	unsigned int fd;
	for (;;) {
		fd_table* fdt = files->tf_table;
		fd = fd_find_free(fdt, max(start, files->tf_next_hint));
		if (fd >= end)
			return -EMFILE;
		int grown = files_expand(files, fd);
		if (grown < 0)
			return grown;
		if (grown == 0)
			break;
	}
	fd_table* fdt = files->tf_table;
	if (start <= files->tf_next_hint)
		files->tf_next_hint = fd + 1;
	fd_mark_open(fdt, fd);
	fd_set_cloexec_bit(fdt, fd, open_flags & O_CLOEXEC);
	if (fdt->fdt_slots[fd]) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		fdt->fdt_slots[fd] = nullptr;
	}
	return static_cast<int>(fd);
}

} // namespace

int fd_get_unused_below(unsigned int open_flags, unsigned long limit)
{
	task_files* files = current_files();
	if (!files)
		return -EMFILE;
	return fd_alloc_range(files, 0, limit, open_flags);
}

int get_unused_fd_flags(unsigned int open_flags) { return fd_get_unused_below(open_flags, current_nofile_limit()); }

int fd_dup_from(unsigned int from, file* f, unsigned int open_flags)
{
	unsigned long limit = current_nofile_limit();
	if (from >= limit)
		return -EINVAL;
	task_files* files = current_files();
	if (!files)
		return -EMFILE;
	int fd = fd_alloc_range(files, from, limit, open_flags);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), file_take_ref(f));
	return fd;
}

void put_unused_fd(unsigned int fd)
{
	task_files* files = current_files();
	SpinGuard guard(files->tf_lock);
	fd_mark_free(files->tf_table, fd);
	if (fd < files->tf_next_hint)
		files->tf_next_hint = fd;
}

void fd_install(unsigned int fd, file* f)
{
	if (WARN_ON_ONCE(f->f_open_mode & FM_BACKING))
		return;
	task_files* files = current_files();
	rcu_read_lock();
	if (unlikely(READ_ONCE(files->tf_resizing))) {
		rcu_read_unlock();
		SpinGuard guard(files->tf_lock);
		fd_table* fdt = files->tf_table;
		BUG_ON(fdt->fdt_slots[fd]);
		rcu_assign_pointer(fdt->fdt_slots[fd], f);
		return;
	}
	fd_table* fdt = rcu_dereference(files->tf_table);
	BUG_ON(fdt->fdt_slots[fd]);
	rcu_assign_pointer(fdt->fdt_slots[fd], f);
	rcu_read_unlock();
}

// --- Lookups ---

namespace {

// Index `fd` clamped so that a mispredicted bound check reads slot 0.
unsigned int fd_clamp(unsigned int fd, unsigned int capacity)
{
	unsigned long mask = 0UL - static_cast<unsigned long>(fd < capacity);
	return static_cast<unsigned int>(fd & mask);
}

bool file_ref_not_zero(file* f)
{
	long count = atomic_read(&f->f_count);
	do {
		if (count == 0)
			return false;
	} while (!atomic_try_cmpxchg(&f->f_count, &count, count + 1));
	return true;
}

} // namespace

file* files_lookup_ref(task_files* files, unsigned int fd, unsigned int mode_mask)
{
	RcuReadGuard guard;
	for (;;) {
		fd_table* fdt = rcu_dereference(files->tf_table);
		if (fd >= fdt->fdt_capacity)
			return nullptr;
		file** slot = &fdt->fdt_slots[fd_clamp(fd, fdt->fdt_capacity)];
		file* f = rcu_dereference(*slot);
		if (!f)
			return nullptr;
		if (!file_ref_not_zero(f))
			continue; // being released: the slot is changing
		// The record is type-stable: re-check that it is still ours.
		if (f != READ_ONCE(*slot) || fdt != READ_ONCE(files->tf_table)) {
			fput(f);
			continue;
		}
		if (f->f_open_mode & mode_mask) {
			fput(f);
			return nullptr;
		}
		return f;
	}
}

file* fget(unsigned int fd)
{
	task_files* files = current_files();
	return files ? files_lookup_ref(files, fd, FM_PATH_ONLY) : nullptr;
}

file* fget_raw(unsigned int fd)
{
	task_files* files = current_files();
	return files ? files_lookup_ref(files, fd, 0) : nullptr;
}

file* lookup_fdget_rcu(unsigned int fd) { return fget_raw(fd); }

file* get_file_rcu(file** slot)
{
	for (;;) {
		file* f = get_file_active(slot);
		if (f || !READ_ONCE(*slot))
			return f;
	}
}

file* get_file_active(file** slot)
{
	file* f = READ_ONCE(*slot);
	if (!f || !file_ref_not_zero(f))
		return nullptr;
	if (f != READ_ONCE(*slot)) {
		fput(f);
		return nullptr;
	}
	return f;
}

namespace {

fd_ref fd_get_light(unsigned int fd, unsigned int mode_mask)
{
	task_files* files = current_files();
	if (!files)
		return {0};
	if (atomic_read(&files->tf_users) == 1) {
		// Only this task can close it before the call returns.
		fd_table* fdt = files->tf_table;
		if (fd >= fdt->fdt_capacity)
			return {0};
		file* f = READ_ONCE(fdt->fdt_slots[fd_clamp(fd, fdt->fdt_capacity)]);
		if (!f || (f->f_open_mode & mode_mask))
			return {0};
		return {reinterpret_cast<unsigned long>(f)};
	}
	file* f = files_lookup_ref(files, fd, mode_mask);
	return {f ? reinterpret_cast<unsigned long>(f) | FDPUT_FPUT : 0};
}

} // namespace

fd_ref fdget(unsigned int fd) { return fd_get_light(fd, FM_PATH_ONLY); }
fd_ref fd_get_raw(unsigned int fd) { return fd_get_light(fd, 0); }

void fd_put(fd_ref f)
{
	if (f.word & FDPUT_FPUT)
		fput(fd_file(f));
}

fd_ref fd_get_pos(unsigned int fd)
{
	fd_ref ref = fdget(fd);
	file* f = fd_file(ref);
	if (f && (f->f_open_mode & FM_ATOMIC_POS)) {
		bool shared = atomic_read(&f->f_count) > 1;
		if (shared || (f->f_op && f->f_op->iterate_shared)) {
			ref.word |= FDPUT_POS_UNLOCK;
			mutex_lock(&f->f_pos_lock);
		}
	}
	return ref;
}

void file_pos_unlock(file* f) { mutex_unlock(&f->f_pos_lock); }

void fd_put_pos(fd_ref f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		file_pos_unlock(fd_file(f));
	fd_put(f);
}

// --- Removal ---

namespace {

file* fd_remove_locked(task_files* files, unsigned int fd) __requires(files->tf_lock)
{
	fd_table* fdt = files->tf_table;
	if (fd >= fdt->fdt_capacity)
		return nullptr;
	file* f = fdt->fdt_slots[fd];
	if (!f)
		return nullptr;
	rcu_assign_pointer(fdt->fdt_slots[fd], static_cast<file*>(nullptr));
	fd_mark_free(fdt, fd);
	if (fd < files->tf_next_hint)
		files->tf_next_hint = fd;
	return f;
}

} // namespace

file* fd_remove(unsigned int fd)
{
	task_files* files = current_files();
	if (!files)
		return nullptr;
	SpinGuard guard(files->tf_lock);
	return fd_remove_locked(files, fd);
}

void fd_set_cloexec(unsigned int fd, bool on)
{
	task_files* files = current_files();
	SpinGuard guard(files->tf_lock);
	fd_table* fdt = files->tf_table;
	if (fd < fdt->fdt_capacity)
		fd_set_cloexec_bit(fdt, fd, on);
}

bool fd_get_cloexec(unsigned int fd)
{
	task_files* files = current_files();
	SpinGuard guard(files->tf_lock);
	fd_table* fdt = files->tf_table;
	return fd < fdt->fdt_capacity && test_bit(fd, fdt->fdt_cloexec);
}

// --- Replacement (dup2, dup3, F_DUPFD onto a number, received files) ---

namespace {

// Called with tf_lock held; releases it. The previous file is closed after.
int fd_dup_into(task_files* files, file* f, unsigned int fd, unsigned int open_flags) __releases(files->tf_lock)
{
	fd_table* fdt = files->tf_table;
	file* old = fdt->fdt_slots[fd];
	if (!old && test_bit(fd, fdt->fdt_open)) {
		spin_unlock(&files->tf_lock);
		return -EBUSY; // an open in another thread reserved it
	}
	rcu_assign_pointer(fdt->fdt_slots[fd], file_take_ref(f));
	fd_mark_open(fdt, fd);
	fd_set_cloexec_bit(fdt, fd, open_flags & O_CLOEXEC);
	spin_unlock(&files->tf_lock);
	if (old)
		(void)filp_close(old, files);
	return static_cast<int>(fd);
}

} // namespace

int fd_replace(unsigned int fd, file* f, unsigned int open_flags)
{
	if (!f)
		return close_fd(fd);
	if (fd >= current_nofile_limit())
		return -EBADF;
	task_files* files = current_files();
	spin_lock(&files->tf_lock);
	int err = files_expand(files, fd);
	if (err < 0) {
		spin_unlock(&files->tf_lock);
		return err;
	}
	err = fd_dup_into(files, f, fd, open_flags);
	return err < 0 ? err : 0;
}

int fd_dup3(unsigned int old_fd, unsigned int new_fd, unsigned int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	if (old_fd == new_fd)
		return -EINVAL;
	if (new_fd >= current_nofile_limit())
		return -EBADF;
	task_files* files = current_files();
	if (!files)
		return -EBADF;
	spin_lock(&files->tf_lock);
	int grown = files_expand(files, new_fd);
	fd_table* fdt = files->tf_table;
	file* f = old_fd < fdt->fdt_capacity ? fdt->fdt_slots[old_fd] : nullptr;
	if (!f) {
		spin_unlock(&files->tf_lock);
		return -EBADF;
	}
	if (grown < 0) {
		spin_unlock(&files->tf_lock);
		return grown == -EMFILE ? -EBADF : grown;
	}
	return fd_dup_into(files, f, new_fd, flags);
}

int fd_dup2(unsigned int old_fd, unsigned int new_fd)
{
	if (old_fd == new_fd) {
		file* f = fget_raw(old_fd);
		if (!f)
			return -EBADF;
		fput(f);
		return static_cast<int>(new_fd);
	}
	return fd_dup3(old_fd, new_fd, 0);
}

int fd_dup(unsigned int old_fd)
{
	file* f = fget_raw(old_fd);
	if (!f)
		return -EBADF;
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

// --- Close ---

int close_fd(unsigned int fd)
{
	task_files* files = current_files();
	file* f = fd_remove(fd);
	if (!f)
		return -EBADF;
	int result = file_close_flush(f, files);
	__fput_sync(f);
	// close is never restarted: the descriptor is gone already.
	if (result == -ERESTARTSYS || result == -ERESTARTNOINTR || result == -ERESTARTNOHAND ||
	    result == -ERESTART_RESTARTBLOCK)
		result = -EINTR;
	return result;
}

namespace {

void close_range_files(task_files* files, unsigned int first, unsigned int last)
{
	spin_lock(&files->tf_lock);
	unsigned int cap = files->tf_table->fdt_capacity;
	if (last >= cap)
		last = cap - 1;
	for (unsigned int fd = first; fd <= last && fd < cap; fd++) {
		file* f = fd_remove_locked(files, fd);
		if (f) {
			spin_unlock(&files->tf_lock);
			(void)filp_close(f, files);
			cond_resched();
			spin_lock(&files->tf_lock);
		} else if (need_resched()) {
			spin_unlock(&files->tf_lock);
			cond_resched();
			spin_lock(&files->tf_lock);
		}
	}
	spin_unlock(&files->tf_lock);
}

void cloexec_range(task_files* files, unsigned int first, unsigned int last)
{
	SpinGuard guard(files->tf_lock);
	fd_table* fdt = files->tf_table;
	if (last >= fdt->fdt_capacity)
		last = fdt->fdt_capacity - 1;
	for (unsigned int fd = first; fd <= last && fd < fdt->fdt_capacity; fd++)
		__set_bit(fd, fdt->fdt_cloexec);
}

} // namespace

// Installs `files` in the current task and returns the table it replaces;
// provided by the process code with the task lock.
task_files* current_files_replace(task_files* files);

int close_range(unsigned int first, unsigned int last, unsigned int flags)
{
	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	task_files* files = current_files();
	if (!files)
		return 0;
	task_files* copy = nullptr;
	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&files->tf_users) > 1) {
		fd_range range{first, last};
		copy = files_dup(files, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : &range);
		if (IS_ERR(copy))
			return static_cast<int>(PTR_ERR(copy));
		files = copy;
	}
	if (flags & CLOSE_RANGE_CLOEXEC)
		cloexec_range(files, first, last);
	else
		close_range_files(files, first, last);
	if (copy)
		files_put(current_files_replace(copy));
	return 0;
}

// --- Copy, release, exec ---

namespace {

// One past the highest open descriptor below `below`, rounded up to 64
// (64 when none).
unsigned int fd_copy_count(const fd_table* fdt, unsigned int below)
{
	unsigned int words = min(below, fdt->fdt_capacity) / word_bits;
	while (words > 0 && !fdt->fdt_open[words - 1])
		words--;
	return max(words, 1u) * word_bits;
}

unsigned int fd_highest_open(const fd_table* fdt)
{
	for (unsigned int word = fdt->fdt_capacity / word_bits; word > 0; word--) {
		unsigned long bits = fdt->fdt_open[word - 1];
		if (bits)
			return (word - 1) * word_bits + static_cast<unsigned int>(__fls(bits));
	}
	return ~0u;
}

unsigned int files_copy_count(const fd_table* fdt, const fd_range* leave_out)
{
	unsigned int count = fd_copy_count(fdt, fdt->fdt_capacity);
	if (!leave_out)
		return count;
	unsigned int highest = fd_highest_open(fdt);
	if (highest != ~0u && highest >= leave_out->first && leave_out->last >= highest)
		count = fd_copy_count(fdt, leave_out->first);
	return count;
}

} // namespace

task_files* files_dup(task_files* old, const fd_range* leave_out)
{
	task_files* copy = files_alloc();
	if (!copy)
		return ERR_PTR<task_files>(-ENOMEM);
	fd_table* table = &copy->tf_first_table;

	spin_lock(&old->tf_lock);
	fd_table* from = old->tf_table;
	unsigned int count = files_copy_count(from, leave_out);
	while (count > table->fdt_capacity) {
		spin_unlock(&old->tf_lock);
		if (!fdt_is_embedded(copy, table))
			fdtable_free(table);
		table = fdtable_alloc(count);
		if (IS_ERR(table)) {
			int err = static_cast<int>(PTR_ERR(table));
			kfree(copy);
			return ERR_PTR<task_files>(err);
		}
		spin_lock(&old->tf_lock);
		from = old->tf_table;
		count = files_copy_count(from, leave_out);
	}

	unsigned int bytes = count / 8;
	memcpy(table->fdt_open, from->fdt_open, bytes);
	memcpy(table->fdt_cloexec, from->fdt_cloexec, bytes);
	memset(table->fdt_full, 0, words_for(table->fdt_capacity / word_bits) * sizeof(unsigned long));
	for (unsigned int word = 0; word < count / word_bits; word++)
		if (!~table->fdt_open[word])
			__set_bit(word, table->fdt_full);
	for (unsigned int fd = 0; fd < count; fd++) {
		file* f = from->fdt_slots[fd];
		if (f)
			file_take_ref(f);
		else
			fd_mark_free(table, fd); // another thread's reservation is not inherited
		table->fdt_slots[fd] = f;
	}
	spin_unlock(&old->tf_lock);

	unsigned int cap = table->fdt_capacity;
	memset(table->fdt_slots + count, 0, (cap - count) * sizeof(file*));
	memset(reinterpret_cast<char*>(table->fdt_open) + bytes, 0, (cap - count) / 8);
	memset(reinterpret_cast<char*>(table->fdt_cloexec) + bytes, 0, (cap - count) / 8);
	copy->tf_table = table;
	return copy;
}

void files_put(task_files* files)
{
	if (!files || atomic_dec_return(&files->tf_users) != 0)
		return;
	fd_table* fdt = files->tf_table;
	for (unsigned int fd = 0; fd < fdt->fdt_capacity; fd++) {
		if (!test_bit(fd, fdt->fdt_open))
			continue;
		file* f = xchg(&fdt->fdt_slots[fd], static_cast<file*>(nullptr));
		if (f) {
			(void)filp_close(f, files);
			cond_resched();
		}
	}
	if (!fdt_is_embedded(files, fdt))
		fdtable_free(fdt);
	kfree(files);
}

void files_close_on_exec(task_files* files)
{
	spin_lock(&files->tf_lock);
	for (unsigned int word = 0;; word++) {
		fd_table* fdt = files->tf_table;
		if (word >= fdt->fdt_capacity / word_bits)
			break;
		unsigned long bits = fdt->fdt_cloexec[word];
		if (!bits)
			continue;
		fdt->fdt_cloexec[word] = 0;
		for (unsigned int bit = 0; bit < word_bits; bit++) {
			if (!(bits & (1UL << bit)))
				continue;
			unsigned int fd = word * word_bits + bit;
			file* f = fd_remove_locked(files, fd);
			if (!f)
				continue;
			spin_unlock(&files->tf_lock);
			(void)filp_close(f, files);
			cond_resched();
			spin_lock(&files->tf_lock);
			fdt = files->tf_table;
		}
	}
	spin_unlock(&files->tf_lock);
}

int iterate_fd(task_files* files, unsigned int start, int (*fn)(const void* arg, file* f, unsigned int fd),
	       const void* arg)
{
	if (!files)
		return 0;
	SpinGuard guard(files->tf_lock);
	fd_table* fdt = files->tf_table;
	for (unsigned int fd = start; fd < fdt->fdt_capacity; fd++) {
		file* f = fdt->fdt_slots[fd];
		if (!f)
			continue;
		int res = fn(arg, f, fd);
		if (res)
			return res;
	}
	return 0;
}

} // namespace tarvo
