// The hardware random-source core: the registry, the choice of the current
// source, the "hwrng" feeding thread and /dev/hwrng.
//
// Locks: registry_lock (a mutex) guards the registry, current_source
// changes, selected_by_user and every start/stop call; read_lock guards
// every hardware read and chardev_buffer/chardev_fill. The core never holds
// both. Readers find current_source under RCU and take a reference; a
// switch waits a grace period before it drops the slot's reference.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/hw_random.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/kstrtox.h>
#include <tarvo/kthread.h>
#include <tarvo/miscdevice.h>
#include <tarvo/moduleparam.h>
#include <tarvo/mutex.h>
#include <tarvo/open.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>
#include <tarvo/sysfs.h>

#include <asm/uaccess.h>

#include "../random_crypto.h"
#include "../random_internal.h"
#include "hwrng_internal.h"

namespace tarvo {

namespace {

constexpr size_t RNG_BUFFER_SIZE = 64;
constexpr int HWRNG_MINOR = 183;

DEFINE_MUTEX(registry_lock);
DEFINE_MUTEX(read_lock);
LIST_HEAD(source_registry);	     // registry_lock; registration order
hwrng_source* current_source;	     // written under registry_lock, read under RCU
u32 selected_by_user;		     // registry_lock
u8* chardev_buffer;		     // read_lock
size_t chardev_fill;		     // read_lock
u8* fill_buffer;		     // read_lock
task_struct* fill_thread;	     // registry_lock

// Module parameters (16-bit values; larger ones are cut to 16 bits).
unsigned int default_quality = 1024;
unsigned int current_quality;
module_param_named("rng_core.", default_quality, default_quality, uint, 0644);
module_param_named("rng_core.", current_quality, current_quality, uint, 0644);

u16 quality_param(unsigned int v) { return static_cast<u16>(v); }

void completion_reset(completion* c) { WRITE_ONCE(c->done, 0u); }

void assert_registry_locked() { BUG_ON(!mutex_is_locked(&registry_lock)); }

int source_read_raw(hwrng_source* rng, u8* buf, bool wait)
{
	BUG_ON(!mutex_is_locked(&read_lock));
	if (rng->read_bytes)
		return rng->read_bytes(rng, buf, RNG_BUFFER_SIZE, wait);
	if (rng->has_data && !rng->has_data(rng, wait))
		return 0;
	u32 word = 0;
	int n = rng->read_word(rng, &word);
	memcpy(buf, &word, sizeof(word));
	return n;
}

hwrng_source* take_current_source()
{
	rcu_read_lock();
	hwrng_source* rng = rcu_dereference(current_source);
	if (rng)
		refcount_inc(&rng->refs);
	rcu_read_unlock();
	return rng;
}

void drop_source_ref(hwrng_source* rng)
{
	if (refcount_dec_and_test(&rng->refs))
		schedule_work(&rng->release_work);
}

void release_worker(work_item* work)
{
	hwrng_source* rng = entry_of(work, hwrng_source, release_work);
	mutex_lock(&registry_lock);
	// The work can be queued again while it runs (a source taken back
	// and let go once more): a source already stopped stays stopped.
	if (refcount_read(&rng->refs) == 0 && !completion_done(&rng->released)) {
		if (rng->stop)
			rng->stop(rng);
		complete_all(&rng->released);
	}
	mutex_unlock(&registry_lock);
}

int fill_thread_main(void*);

// Starts the source when it is stopped, publishes it and makes sure the
// feeding thread runs.
int make_current(hwrng_source* rng)
{
	assert_registry_locked();
	// A reader may let go of its reference at any moment, so the count
	// is only raised while it is not zero; at zero nobody but the
	// release work can touch it, and that waits for the registry lock.
	if (!refcount_inc_not_zero(&rng->refs)) {
		// A source whose stop is still queued is running: it is taken
		// again as it is, so starts and stops stay paired.
		if (completion_done(&rng->released)) {
			int err = rng->start ? rng->start(rng) : 0;
			if (err)
				return err;
			completion_reset(&rng->released);
		}
		refcount_set(&rng->refs, 1);
	}
	WRITE_ONCE(current_quality, static_cast<unsigned int>(rng->quality));
	hwrng_source* old = current_source;
	rcu_assign_pointer(current_source, rng);
	if (old) {
		synchronize_rcu();
		drop_source_ref(old);
	}
	if (!fill_thread) {
		task_struct* t = kthread_run(fill_thread_main, nullptr, "hwrng");
		if (IS_ERR(t))
			pr_err("hwrng_fill thread creation failed\n");
		else
			fill_thread = t;
	}
	return 0;
}

void clear_current()
{
	assert_registry_locked();
	hwrng_source* old = current_source;
	if (!old)
		return;
	rcu_assign_pointer(current_source, static_cast<hwrng_source*>(nullptr));
	synchronize_rcu();
	if (fill_thread) {
		kthread_stop(fill_thread);
		fill_thread = nullptr;
	}
	drop_source_ref(old);
}

int choose_best_source()
{
	assert_registry_locked();
	if (list_empty(&source_registry)) {
		clear_current();
		selected_by_user = 0;
		return 0;
	}
	hwrng_source* best = nullptr;
	hwrng_source* rng;
	list_for_each_entry(rng, &source_registry, registry_link)
	{
		if (!best || rng->quality > best->quality)
			best = rng;
	}
	if (best != current_source) {
		int err = make_current(best);
		if (err)
			return err;
	}
	selected_by_user = 0;
	return 0;
}

hwrng_source* find_by_name(const char* name)
{
	hwrng_source* rng;
	list_for_each_entry(rng, &source_registry, registry_link)
	{
		if (sysfs_streq(rng->source_name, name))
			return rng;
	}
	return nullptr;
}

int fill_thread_main(void*)
{
	unsigned int credit_remainder = 0;
	while (!kthread_should_stop()) {
		hwrng_source* rng = take_current_source();
		if (!rng) {
			// Nothing to feed until the thread is stopped.
			while (!kthread_should_stop()) {
				set_current_state(TASK_INTERRUPTIBLE);
				if (kthread_should_stop())
					break;
				schedule();
			}
			__set_current_state(TASK_RUNNING);
			break;
		}
		mutex_lock(&read_lock);
		int count = source_read_raw(rng, fill_buffer, true);
		u16 quality = quality_param(READ_ONCE(current_quality));
		if (rng->quality != quality)
			rng->quality = quality;
		u8 bytes[RNG_BUFFER_SIZE];
		if (count > 0)
			memcpy(bytes, fill_buffer, static_cast<size_t>(count));
		mutex_unlock(&read_lock);
		if (count <= 0) {
			hwrng_msleep(rng, 10000);
			drop_source_ref(rng);
			continue;
		}
		drop_source_ref(rng);
		unsigned int bits = hwrng_credit_bits(&credit_remainder, static_cast<unsigned int>(count), quality);
		add_hwgenerator_randomness(bytes, static_cast<size_t>(count), bits, true);
		memzero_explicit(bytes, sizeof(bytes));
	}
	return 0;
}

// ---- /dev/hwrng ---------------------------------------------------------------------------

int hwrng_chardev_open(inode*, file* f)
{
	if ((f->f_open_mode & FM_WRITE) || !(f->f_open_mode & FM_READ))
		return -EINVAL;
	return 0;
}

ssize_t hwrng_chardev_read(file* f, char* ubuf, size_t size, s64*)
{
	return hwrng_read_out(ubuf, size, f->f_open_flags & O_NONBLOCK, true);
}

const file_operations hwrng_chardev_ops = {
	.llseek = noop_llseek,
	.read = hwrng_chardev_read,
	.open = hwrng_chardev_open,
};

misc_dev_record hwrng_misc = { .minor = HWRNG_MINOR,
			       .name = "hw_random",
			       .file_ops = &hwrng_chardev_ops,
			       .attr_groups = hwrng_attr_groups,
			       .node_path = "hwrng" };

int hwrng_core_setup()
{
	chardev_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
	if (!chardev_buffer)
		return -ENOMEM;
	fill_buffer = static_cast<u8*>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
	if (!fill_buffer) {
		kfree(chardev_buffer);
		chardev_buffer = nullptr;
		return -ENOMEM;
	}
	int err = misc_register(&hwrng_misc);
	if (err) {
		kfree(chardev_buffer);
		kfree(fill_buffer);
		chardev_buffer = fill_buffer = nullptr;
	}
	return err;
}
fs_initcall(hwrng_core_setup);

} // namespace

// ---- the parts shared with the attribute files and tests ------------------------------------

unsigned int hwrng_credit_bits(unsigned int* remainder, unsigned int count, u16 quality)
{
	// In 1/1024 bit: what a credit does not use is kept for the next one,
	// and only that (a credited bit is never counted twice).
	unsigned int total = *remainder + count * 8 * quality;
	*remainder = total & 1023;
	return total >> 10;
}

ssize_t hwrng_read_out(char* out, size_t size, bool nonblock, bool to_user)
{
	u8 local[RNG_BUFFER_SIZE];
	ssize_t done = 0;
	int err = 0;
	while (size > 0) {
		hwrng_source* rng = take_current_source();
		if (!rng) {
			err = -ENODEV;
			break;
		}
		if (mutex_lock_interruptible(&read_lock)) {
			drop_source_ref(rng);
			err = -ERESTARTSYS;
			break;
		}
		if (!chardev_fill) {
			int n = source_read_raw(rng, chardev_buffer, !nonblock);
			if (n < 0 || (n == 0 && nonblock)) {
				mutex_unlock(&read_lock);
				drop_source_ref(rng);
				err = n < 0 ? n : -EAGAIN;
				break;
			}
			chardev_fill = static_cast<size_t>(n);
		}
		size_t len = chardev_fill < size ? chardev_fill : size;
		// The end of what is buffered is handed out first.
		chardev_fill -= len;
		memcpy(local, chardev_buffer + chardev_fill, len);
		mutex_unlock(&read_lock);
		drop_source_ref(rng);
		if (len) {
			if (to_user) {
				if (copy_to_user(out + done, local, len)) {
					err = -EFAULT;
					break;
				}
			} else {
				memcpy(out + done, local, len);
			}
			size -= len;
			done += static_cast<ssize_t>(len);
		}
		if (need_resched())
			schedule_timeout_interruptible(1);
		if (task_signal_pending(get_current())) {
			err = -ERESTARTSYS;
			break;
		}
	}
	memzero_explicit(local, sizeof(local));
	return done ? done : err;
}

ssize_t hwrng_current_show(char* buf)
{
	hwrng_source* rng = take_current_source();
	ssize_t n = sysfs_emit(buf, "%s\n", rng ? rng->source_name : "none");
	if (rng)
		drop_source_ref(rng);
	return n;
}

ssize_t hwrng_current_store(const char* buf, size_t count)
{
	if (mutex_lock_interruptible(&registry_lock))
		return -ERESTARTSYS;
	int err = 0;
	if (sysfs_streq(buf, "")) {
		err = choose_best_source();
	} else if (sysfs_streq(buf, "none")) {
		selected_by_user = 1;
		clear_current();
	} else if (hwrng_source* rng = find_by_name(buf)) {
		err = make_current(rng);
		if (!err)
			selected_by_user = 1;
	} else {
		// A name no source has selects nothing and says so.
		err = -ENODEV;
	}
	mutex_unlock(&registry_lock);
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t hwrng_available_show(char* buf)
{
	if (mutex_lock_interruptible(&registry_lock))
		return -ERESTARTSYS;
	int len = 0;
	hwrng_source* rng;
	list_for_each_entry(rng, &source_registry, registry_link)
	{
		len += sysfs_emit_at(buf, len, "%s ", rng->source_name);
	}
	len += sysfs_emit_at(buf, len, "none\n");
	mutex_unlock(&registry_lock);
	return len;
}

ssize_t hwrng_selected_show(char* buf) { return sysfs_emit(buf, "%u\n", READ_ONCE(selected_by_user)); }

ssize_t hwrng_quality_show(char* buf)
{
	hwrng_source* rng = take_current_source();
	if (!rng)
		return -ENODEV;
	ssize_t n = sysfs_emit(buf, "%hu\n", rng->quality);
	drop_source_ref(rng);
	return n;
}

ssize_t hwrng_quality_store(const char* buf, size_t count)
{
	if (count < 2)
		return -EINVAL;
	if (mutex_lock_interruptible(&registry_lock))
		return -ERESTARTSYS;
	u16 quality;
	int err = kstrtou16(buf, 0, &quality);
	if (!err && quality > 1024)
		err = -EINVAL;
	if (!err && !current_source)
		err = -ENODEV;
	if (!err) {
		current_source->quality = quality;
		WRITE_ONCE(current_quality, static_cast<unsigned int>(quality));
		err = choose_best_source();
	}
	mutex_unlock(&registry_lock);
	return err ? err : static_cast<ssize_t>(count);
}

int hwrng_register(hwrng_source* rng)
{
	if (!rng->source_name || (!rng->read_word && !rng->read_bytes))
		return -EINVAL;
	mutex_lock(&registry_lock);
	if (find_by_name(rng->source_name)) {
		mutex_unlock(&registry_lock);
		return -EEXIST;
	}
	list_add_tail(&rng->registry_link, &source_registry);
	INIT_WORK(&rng->release_work, release_worker);
	refcount_set(&rng->refs, 0);
	init_completion(&rng->released);
	complete_all(&rng->released);
	init_completion(&rng->going_away);
	u16 ceiling = quality_param(default_quality) < 1024 ? quality_param(default_quality) : 1024;
	u16 declared = rng->quality ? rng->quality : 1024;
	rng->quality = ceiling < declared ? ceiling : declared;
	if (!selected_by_user && (!current_source || current_source->quality < rng->quality)) {
		int err = make_current(rng);
		if (err) {
			list_del(&rng->registry_link);
			mutex_unlock(&registry_lock);
			return err;
		}
	}
	mutex_unlock(&registry_lock);
	return 0;
}

void hwrng_unregister(hwrng_source* rng)
{
	mutex_lock(&registry_lock);
	list_del(&rng->registry_link);
	complete_all(&rng->going_away);
	if (current_source == rng && choose_best_source()) {
		clear_current();
		selected_by_user = 0;
	}
	mutex_unlock(&registry_lock);
	wait_for_completion(&rng->released);
}

long hwrng_msleep(hwrng_source* rng, unsigned int msecs)
{
	return wait_for_completion_interruptible_timeout(&rng->going_away, msecs_to_jiffies(msecs) + 1);
}

long hwrng_yield(hwrng_source* rng) { return wait_for_completion_interruptible_timeout(&rng->going_away, 1); }

} // namespace tarvo
