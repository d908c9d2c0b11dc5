// Debug file system files: the guard that removal drains, the proxies that
// run a creator's operations inside it, and the ready-made value files.
#include <tarvo/debugfs.h>

#include <asm/ioremap.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>
#include <tarvo/poll.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/stat.h>
#include <tarvo/rcupdate.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>
#include <tarvo/uio.h>

#include "internal.h"

namespace tarvo {

// ---- The guard ----

debugfs_file_guard* debugfs_guard_of(const dentry* d)
{
	auto word = reinterpret_cast<unsigned long>(READ_ONCE(d->d_fs_private));
	return (word & DEBUGFS_FOPS_MARKER) ? nullptr : reinterpret_cast<debugfs_file_guard*>(word);
}

int debugfs_file_get(dentry* d)
{
	if (WARN_ON_ONCE(!d_is_reg(d)))
		return -EINVAL;
	auto word = reinterpret_cast<unsigned long>(READ_ONCE(d->d_fs_private));
	auto* g = reinterpret_cast<debugfs_file_guard*>(word);
	if (word & DEBUGFS_FOPS_MARKER) {
		g = static_cast<debugfs_file_guard*>(kzalloc(sizeof(*g), GFP_KERNEL));
		if (!g)
			return -ENOMEM;
		g->real_fops = reinterpret_cast<const file_operations*>(word & ~DEBUGFS_FOPS_MARKER);
		atomic_set(&g->users, 1);
		init_completion(&g->drained);
		mutex_init(&g->cancellations_mtx);
		INIT_LIST_HEAD(&g->cancellations);
		void* expected = reinterpret_cast<void*>(word);
		if (!__atomic_compare_exchange_n(&d->d_fs_private, &expected, static_cast<void*>(g), false,
						 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			kfree(g);
			g = static_cast<debugfs_file_guard*>(expected);
		}
	}
	if (d_unlinked(d))
		return -EIO;
	if (!atomic_inc_not_zero(&g->users))
		return -EIO;
	return 0;
}

void debugfs_file_put(dentry* d)
{
	debugfs_file_guard* g = debugfs_guard_of(d);
	if (atomic_dec_and_test(&g->users))
		complete(&g->drained);
}

void debugfs_drain_guard(dentry* d, debugfs_file_guard* g)
{
	if (atomic_dec_and_test(&g->users))
		return;
	while (atomic_read(&g->users)) {
		mutex_lock(&g->cancellations_mtx);
		while (!list_empty(&g->cancellations)) {
			auto* c = entry_of(g->cancellations.next, debugfs_cancellation, link);
			list_del_init(&c->link);
			c->cancel(d, c->data);
		}
		mutex_unlock(&g->cancellations_mtx);
		wait_for_completion(&g->drained);
	}
}

void debugfs_enter_cancellation(file* f, debugfs_cancellation* c)
{
	INIT_LIST_HEAD(&c->link);
	dentry* d = file_dentry_of(f);
	debugfs_file_guard* g = d_is_reg(d) ? debugfs_guard_of(d) : nullptr;
	if (WARN_ON_ONCE(!g || !c->cancel))
		return;
	mutex_lock(&g->cancellations_mtx);
	list_add_tail(&c->link, &g->cancellations);
	mutex_unlock(&g->cancellations_mtx);
	// A removal already waiting must see this one.
	if (d_unlinked(d))
		complete(&g->drained);
}

void debugfs_leave_cancellation(file* f, debugfs_cancellation* c)
{
	dentry* d = file_dentry_of(f);
	debugfs_file_guard* g = d_is_reg(d) ? debugfs_guard_of(d) : nullptr;
	if (WARN_ON_ONCE(!g))
		return;
	mutex_lock(&g->cancellations_mtx);
	if (!list_empty(&c->link))
		list_del_init(&c->link);
	mutex_unlock(&g->cancellations_mtx);
}

const file_operations* debugfs_real_fops(const file* f)
{
	debugfs_file_guard* g = debugfs_guard_of(file_dentry_of(f));
	if (WARN_ON_ONCE(!g))
		return nullptr;
	return g->real_fops;
}

namespace {

// ---- Proxies ----

// Runs call(real operations) inside the guard.
template <typename R, typename Call> R guarded(file* f, Call call)
{
	dentry* d = file_dentry_of(f);
	int err = debugfs_file_get(d);
	if (err)
		return err;
	R result = call(debugfs_guard_of(d)->real_fops);
	debugfs_file_put(d);
	return result;
}

int open_inside_guard(inode* i, file* f, bool hand_over)
{
	dentry* d = file_dentry_of(f);
	int err = debugfs_file_get(d);
	if (err)
		return err == -EIO ? -ENOENT : err;
	const file_operations* real = debugfs_guard_of(d)->real_fops;
	if (hand_over)
		f->f_op = real;
	err = real->open ? real->open(i, f) : 0;
	debugfs_file_put(d);
	return err;
}

extern const file_operations guarded_plain_ops;
extern const file_operations guarded_iter_ops;

// The open file gets the proxy table that matches the real operations'
// read and write style, so that kernel I/O works on iterator files.
int guarded_open(inode* i, file* f)
{
	int err = open_inside_guard(i, f, false);
	if (err)
		return err;
	const file_operations* real = debugfs_real_fops(f);
	f->f_op = real->read || real->write ? &guarded_plain_ops : &guarded_iter_ops;
	return 0;
}
int unguarded_open(inode* i, file* f) { return open_inside_guard(i, f, true); }

ssize_t proxy_read(file* f, char* ubuf, size_t count, s64* pos)
{
	return guarded<ssize_t>(f, [&](const file_operations* real) -> ssize_t {
		return real->read ? real->read(f, ubuf, count, pos) : -EINVAL;
	});
}

ssize_t proxy_write(file* f, const char* ubuf, size_t count, s64* pos)
{
	return guarded<ssize_t>(f, [&](const file_operations* real) -> ssize_t {
		return real->write ? real->write(f, ubuf, count, pos) : -EINVAL;
	});
}

ssize_t proxy_read_iter(kiocb* iocb, iov_iter* to)
{
	return guarded<ssize_t>(iocb->ki_file, [&](const file_operations* real) -> ssize_t {
		return real->read_iter ? real->read_iter(iocb, to) : -EINVAL;
	});
}

ssize_t proxy_write_iter(kiocb* iocb, iov_iter* from)
{
	return guarded<ssize_t>(iocb->ki_file, [&](const file_operations* real) -> ssize_t {
		return real->write_iter ? real->write_iter(iocb, from) : -EINVAL;
	});
}

s64 proxy_llseek(file* f, s64 offset, int whence)
{
	return guarded<s64>(f, [&](const file_operations* real) -> s64 {
		return real->llseek ? real->llseek(f, offset, whence) : default_llseek(f, offset, whence);
	});
}

unsigned int proxy_poll(file* f, poll_wait_table* pt)
{
	dentry* d = file_dentry_of(f);
	if (debugfs_file_get(d))
		return POLLHUP;
	const file_operations* real = debugfs_guard_of(d)->real_fops;
	unsigned int mask = real->poll ? real->poll(f, pt) : DEFAULT_POLLMASK;
	debugfs_file_put(d);
	return mask;
}

long proxy_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	return guarded<long>(f, [&](const file_operations* real) -> long {
		return real->unlocked_ioctl ? real->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
	});
}

// Release runs without the guard: removal may already have drained it.
int guarded_release(inode* i, file* f)
{
	debugfs_file_guard* g = debugfs_guard_of(file_dentry_of(f));
	const file_operations* real = g ? g->real_fops : nullptr;
	return real && real->release ? real->release(i, f) : 0;
}

int noop_open(inode* i, file* f)
{
	f->f_private = i->private_data;
	return 0;
}

ssize_t noop_read(file*, char*, size_t, s64*) { return 0; }
ssize_t noop_write(file*, const char*, size_t count, s64*) { return static_cast<ssize_t>(count); }

// ---- Number files ----

dentry* create_by_mode(const char* name, umode_t mode, dentry* parent, void* value, const file_operations* rw,
		       const file_operations* ro, const file_operations* wo)
{
	const file_operations* fops = rw;
	if (!(mode & 0222))
		fops = ro;
	else if (!(mode & 0444))
		fops = wo;
	return debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// A value file reads and writes the caller's variable inside the guard.
// Text at the file position, copied out.
ssize_t text_read(kiocb* iocb, iov_iter* to, const char* text, size_t len)
{
	s64 pos = iocb->ki_offset;
	if (pos < 0 || static_cast<size_t>(pos) >= len)
		return 0;
	size_t n = copy_to_iter(text + pos, len - static_cast<size_t>(pos), to);
	if (!n && iov_iter_count(to))
		return -EFAULT;
	iocb->ki_offset += static_cast<s64>(n);
	return static_cast<ssize_t>(n);
}

// A short written text, terminated, in a buffer of 32 bytes.
ssize_t text_written(iov_iter* from, char* text)
{
	size_t len = iov_iter_count(from);
	if (len >= 32)
		return -EINVAL;
	if (copy_from_iter(text, len, from) != len)
		return -EFAULT;
	text[len] = '\0';
	return static_cast<ssize_t>(len);
}

template <typename Access> ssize_t value_access(file* f, Access access)
{
	dentry* d = file_dentry_of(f);
	int err = debugfs_file_get(d);
	if (err)
		return err;
	ssize_t result = access(file_inode(f)->private_data);
	debugfs_file_put(d);
	return result;
}

template <typename T, bool Hex> struct number_file {
	static ssize_t read(kiocb* iocb, iov_iter* to)
	{
		unsigned long long value = 0;
		ssize_t err = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
			value = static_cast<unsigned long long>(READ_ONCE(*static_cast<T*>(data)));
			return 0;
		});
		if (err)
			return err;
		char text[24];
		int n = Hex ? snprintf(text, sizeof(text), "0x%0*llx\n", static_cast<int>(2 * sizeof(T)), value)
			    : snprintf(text, sizeof(text), "%llu\n", value);
		return text_read(iocb, to, text, static_cast<size_t>(n));
	}

	// A value that does not fit the variable is refused, not cut down.
	static ssize_t write(kiocb* iocb, iov_iter* from)
	{
		char text[32];
		ssize_t count = text_written(from, text);
		if (count < 0)
			return count;
		unsigned long long value;
		int err = kstrtoull(text, 0, &value);
		if (err)
			return err;
		if (value > static_cast<unsigned long long>(static_cast<T>(~T{})))
			return -ERANGE;
		ssize_t result = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
			WRITE_ONCE(*static_cast<T*>(data), static_cast<T>(value));
			return 0;
		});
		return result ? result : count;
	}

	static constexpr file_operations rw = {.llseek = default_llseek, .read_iter = read, .write_iter = write};
	static constexpr file_operations ro = {.llseek = default_llseek, .read_iter = read};
	static constexpr file_operations wo = {.llseek = default_llseek, .write_iter = write};

	static void create(const char* name, umode_t mode, dentry* parent, T* value)
	{
		(void)create_by_mode(name, mode, parent, value, &rw, &ro, &wo);
	}
};

ssize_t atomic_read_file(kiocb* iocb, iov_iter* to)
{
	long long value = 0;
	ssize_t err = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		value = atomic_read(static_cast<atomic_t*>(data));
		return 0;
	});
	if (err)
		return err;
	char text[24];
	int n = snprintf(text, sizeof(text), "%lld\n", value);
	return text_read(iocb, to, text, static_cast<size_t>(n));
}

ssize_t atomic_write_file(kiocb* iocb, iov_iter* from)
{
	char text[32];
	ssize_t count = text_written(from, text);
	if (count < 0)
		return count;
	long long value;
	int err = kstrtoll(text, 0, &value);
	if (err)
		return err;
	if (value < -2147483648LL || value > 2147483647LL)
		return -ERANGE;
	ssize_t result = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		atomic_set(static_cast<atomic_t*>(data), static_cast<int>(value));
		return 0;
	});
	return result ? result : count;
}

const file_operations atomic_rw = {
	.llseek = default_llseek, .read_iter = atomic_read_file, .write_iter = atomic_write_file};
const file_operations atomic_ro = {.llseek = default_llseek, .read_iter = atomic_read_file};
const file_operations atomic_wo = {.llseek = default_llseek, .write_iter = atomic_write_file};

// ---- Booleans ----

ssize_t bool_read(kiocb* iocb, iov_iter* to)
{
	bool value = false;
	ssize_t err = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		value = READ_ONCE(*static_cast<bool*>(data));
		return 0;
	});
	if (err)
		return err;
	char text[2] = {value ? 'Y' : 'N', '\n'};
	return text_read(iocb, to, text, sizeof(text));
}

// A word that is not a boolean is refused rather than ignored.
ssize_t bool_write(kiocb* iocb, iov_iter* from)
{
	char text[32];
	ssize_t count = text_written(from, text);
	if (count < 0)
		return count;
	bool value;
	int err = kstrtobool(text, &value);
	if (err)
		return err;
	ssize_t result = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		WRITE_ONCE(*static_cast<bool*>(data), value);
		return 0;
	});
	return result ? result : count;
}

const file_operations bool_rw = {.llseek = default_llseek, .read_iter = bool_read, .write_iter = bool_write};
const file_operations bool_ro = {.llseek = default_llseek, .read_iter = bool_read};
const file_operations bool_wo = {.llseek = default_llseek, .write_iter = bool_write};

// ---- Memory blocks ----

ssize_t blob_read(kiocb* iocb, iov_iter* to)
{
	return value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		auto* blob = static_cast<debugfs_blob_wrapper*>(data);
		return text_read(iocb, to, static_cast<const char*>(blob->data), blob->size);
	});
}

// Never beyond the block's end.
ssize_t blob_write(kiocb* iocb, iov_iter* from)
{
	return value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		auto* blob = static_cast<debugfs_blob_wrapper*>(data);
		s64 pos = iocb->ki_offset;
		if (pos < 0 || static_cast<unsigned long>(pos) >= blob->size)
			return iov_iter_count(from) ? -ENOSPC : 0;
		size_t room = blob->size - static_cast<size_t>(pos);
		size_t n = copy_from_iter(static_cast<char*>(blob->data) + pos, min(room, iov_iter_count(from)), from);
		if (!n)
			return -EFAULT;
		iocb->ki_offset += static_cast<s64>(n);
		return static_cast<ssize_t>(n);
	});
}

const file_operations blob_fops = {.llseek = default_llseek, .read_iter = blob_read, .write_iter = blob_write};

// ---- Strings: replaced whole or appended to, published for RCU readers ----

ssize_t str_read(kiocb* iocb, iov_iter* to)
{
	char* copy = nullptr;
	ssize_t err = value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		const char* current = READ_ONCE(*static_cast<char**>(data));
		size_t len = current ? strlen(current) : 0;
		copy = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
		if (!copy)
			return -ENOMEM;
		memcpy(copy, current ? current : "", len);
		copy[len] = '\n';
		return static_cast<ssize_t>(len + 1);
	});
	if (err < 0)
		return err;
	ssize_t n = text_read(iocb, to, copy, static_cast<size_t>(err));
	kfree(copy);
	return n;
}

// Only a rewrite from the start or an append at the end; at most 4095
// characters.
ssize_t str_write(kiocb* iocb, iov_iter* from)
{
	size_t count = iov_iter_count(from);
	return value_access(iocb->ki_file, [&](void* data) -> ssize_t {
		auto** slot = static_cast<char**>(data);
		char* old = *slot;
		size_t pos = static_cast<size_t>(iocb->ki_offset);
		size_t old_len = old ? strlen(old) : 0;
		if (pos && pos != old_len)
			return -EINVAL;
		if (pos + count + 1 > 4096)
			return -E2BIG;
		auto* fresh = static_cast<char*>(kmalloc(pos + count + 1, GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		memcpy(fresh, old ? old : "", pos);
		if (copy_from_iter(fresh + pos, count, from) != count) {
			kfree(fresh);
			return -EFAULT;
		}
		fresh[pos + count] = '\0';
		char* trimmed = strim(fresh);
		memmove(fresh, trimmed, strlen(trimmed) + 1);
		rcu_assign_pointer(*slot, fresh);
		synchronize_rcu();
		kfree(old);
		iocb->ki_offset += static_cast<s64>(count);
		return static_cast<ssize_t>(count);
	});
}

const file_operations str_rw = {.llseek = default_llseek, .read_iter = str_read, .write_iter = str_write};
const file_operations str_ro = {.llseek = default_llseek, .read_iter = str_read};
const file_operations str_wo = {.llseek = default_llseek, .write_iter = str_write};

// ---- u32 arrays: the text is made once at open ----

int u32_array_open(inode* i, file* f)
{
	auto* array = static_cast<debugfs_u32_array*>(i->private_data);
	size_t room = 11 * static_cast<size_t>(array->n_elements) + 1;
	auto* text = static_cast<char*>(kmalloc(room, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t used = 0;
	text[0] = '\0';
	for (u32 n = 0; n < array->n_elements; n++)
		used += static_cast<size_t>(snprintf(text + used, room - used, "%u%c", array->array[n],
						     n + 1 == array->n_elements ? '\n' : ' '));
	f->f_private = text;
	return 0;
}

ssize_t u32_array_read(kiocb* iocb, iov_iter* to)
{
	auto* text = static_cast<const char*>(iocb->ki_file->f_private);
	return text_read(iocb, to, text, strlen(text));
}

int u32_array_release(inode*, file* f)
{
	kfree(f->f_private);
	return 0;
}

const file_operations u32_array_fops = {
	.llseek = noop_llseek,
	.read_iter = u32_array_read,
	.open = u32_array_open,
	.release = u32_array_release,
};

// ---- Register sets ----

int regset32_show(seq_file* m, void*)
{
	auto* regset = static_cast<debugfs_regset32*>(m->sf_private);
	debugfs_print_regs32(m, regset->regs, regset->nregs, regset->base, "");
	return 0;
}

int regset32_open(inode* i, file* f) { return single_open(f, regset32_show, i->private_data); }

const file_operations regset32_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = regset32_open,
	.release = single_release,
};

} // namespace

namespace {

const file_operations guarded_plain_ops = {
	.llseek = proxy_llseek,
	.read = proxy_read,
	.write = proxy_write,
	.poll = proxy_poll,
	.unlocked_ioctl = proxy_ioctl,
	.release = guarded_release,
};

const file_operations guarded_iter_ops = {
	.llseek = proxy_llseek,
	.read_iter = proxy_read_iter,
	.write_iter = proxy_write_iter,
	.poll = proxy_poll,
	.unlocked_ioctl = proxy_ioctl,
	.release = guarded_release,
};

} // namespace

const file_operations debugfs_guarded_ops = {
	.llseek = proxy_llseek,
	.read = proxy_read,
	.write = proxy_write,
	.poll = proxy_poll,
	.unlocked_ioctl = proxy_ioctl,
	.open = guarded_open,
	.release = guarded_release,
};

const file_operations debugfs_open_guard_ops = {
	.llseek = default_llseek,
	.open = unguarded_open,
};

const file_operations debugfs_noop_ops = {
	.llseek = noop_llseek,
	.read = noop_read,
	.write = noop_write,
	.open = noop_open,
};

void debugfs_create_u8(const char* name, umode_t mode, dentry* parent, u8* value)
{
	number_file<u8, false>::create(name, mode, parent, value);
}
void debugfs_create_u16(const char* name, umode_t mode, dentry* parent, u16* value)
{
	number_file<u16, false>::create(name, mode, parent, value);
}
void debugfs_create_u32(const char* name, umode_t mode, dentry* parent, u32* value)
{
	number_file<u32, false>::create(name, mode, parent, value);
}
void debugfs_create_u64(const char* name, umode_t mode, dentry* parent, u64* value)
{
	number_file<u64, false>::create(name, mode, parent, value);
}
void debugfs_create_ulong(const char* name, umode_t mode, dentry* parent, unsigned long* value)
{
	number_file<unsigned long, false>::create(name, mode, parent, value);
}
void debugfs_create_size_t(const char* name, umode_t mode, dentry* parent, size_t* value)
{
	number_file<size_t, false>::create(name, mode, parent, value);
}
void debugfs_create_x8(const char* name, umode_t mode, dentry* parent, u8* value)
{
	number_file<u8, true>::create(name, mode, parent, value);
}
void debugfs_create_x16(const char* name, umode_t mode, dentry* parent, u16* value)
{
	number_file<u16, true>::create(name, mode, parent, value);
}
void debugfs_create_x32(const char* name, umode_t mode, dentry* parent, u32* value)
{
	number_file<u32, true>::create(name, mode, parent, value);
}
void debugfs_create_x64(const char* name, umode_t mode, dentry* parent, u64* value)
{
	number_file<u64, true>::create(name, mode, parent, value);
}

void debugfs_create_atomic_t(const char* name, umode_t mode, dentry* parent, atomic_t* value)
{
	(void)create_by_mode(name, mode, parent, value, &atomic_rw, &atomic_ro, &atomic_wo);
}

void debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value)
{
	(void)create_by_mode(name, mode, parent, value, &bool_rw, &bool_ro, &bool_wo);
}

void debugfs_create_str(const char* name, umode_t mode, dentry* parent, char** value)
{
	(void)create_by_mode(name, mode, parent, value, &str_rw, &str_ro, &str_wo);
}

dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob_wrapper* blob)
{
	return debugfs_create_file_unsafe(name, mode & 0644, parent, blob, &blob_fops);
}

void debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, debugfs_u32_array* array)
{
	(void)debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

void debugfs_create_regset32(const char* name, umode_t mode, dentry* parent, debugfs_regset32* regset)
{
	(void)debugfs_create_file(name, mode, parent, regset, &regset32_fops);
}

void debugfs_print_regs32(seq_file* m, const debugfs_reg32* regs, int nregs, void* base, const char* prefix)
{
	for (int n = 0; n < nregs; n++) {
		if (prefix && *prefix)
			seq_printf(m, "%s", prefix);
		seq_printf(m, "%s = 0x%08x\n", regs[n].name,
			   readl(static_cast<const char*>(base) + regs[n].offset));
		if (seq_has_overflowed(m))
			break;
	}
}

} // namespace tarvo
