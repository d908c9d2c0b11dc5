// The generator's user interfaces: /dev/random and /dev/urandom (read,
// write, poll, ioctls) and the getrandom system call.
#include <tarvo/capability.h>
#include <tarvo/fs.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

#include <asm/ptrace.h>
#include <asm/uaccess.h>

#include "random_crypto.h"
#include "random_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int GRND_NONBLOCK = 0x1, GRND_RANDOM = 0x2, GRND_INSECURE = 0x4;
constexpr unsigned int RNDGETENTCNT = 0x80045200, RNDADDTOENTCNT = 0x40045201, RNDADDENTROPY = 0x40085203,
		       RNDZAPENTCNT = 0x5204, RNDCLEARPOOL = 0x5206, RNDRESEEDCRNG = 0x5207;

int urandom_warn_budget = 10;
unsigned int urandom_warn_missed;
unsigned long urandom_warn_window; // jiffies of the limiter's window start
unsigned int urandom_warn_in_window;

// Writes absorb in 64-byte chunks; they never credit.
ssize_t pool_absorb_user_data(const char* ubuf, size_t len)
{
	u8 block[64];
	size_t done = 0;
	while (done < len) {
		size_t chunk = len - done < sizeof(block) ? len - done : sizeof(block);
		size_t left = copy_from_user(block, ubuf + done, chunk);
		random_absorb(block, chunk - left);
		done += chunk - left;
		if (left)
			break;
		if (done % 4096 == 0) {
			if (task_signal_pending(get_current()))
				break;
			if (need_resched())
				__cond_resched();
		}
	}
	memzero_explicit(block, sizeof(block));
	return done ? static_cast<ssize_t>(done) : -EFAULT;
}

ssize_t random_write(file*, const char* ubuf, size_t count, s64*)
{
	if (!count)
		return 0;
	return pool_absorb_user_data(ubuf, count);
}

ssize_t random_read(file* f, char* ubuf, size_t count, s64*)
{
	if (!rng_is_initialized() && (f->f_open_flags & O_NONBLOCK))
		return -EAGAIN;
	int ret = wait_for_random_bytes();
	if (ret)
		return ret;
	return random_fill_user(ubuf, count);
}

bool urandom_warning_allowed()
{
	// At most 3 per second.
	if (time_after(jiffies, urandom_warn_window + 100)) {
		urandom_warn_window = jiffies;
		urandom_warn_in_window = 0;
	}
	return urandom_warn_in_window++ < 3;
}

ssize_t urandom_read(file*, char* ubuf, size_t count, s64*)
{
	if (!rng_is_initialized())
		random_jitter_once();
	if (!rng_is_initialized()) {
		if (urandom_warn_budget <= 0) {
			urandom_warn_missed++;
		} else if (urandom_warning_allowed()) {
			urandom_warn_budget--;
			pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n", "task", count);
		}
	}
	return random_fill_user(ubuf, count);
}

unsigned int random_poll(file* f, poll_wait_table* pt)
{
	poll_wait(f, random_ready_waiters(), pt);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return rng_is_initialized() ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
}

long random_ioctl(file*, unsigned int cmd, unsigned long arg)
{
	int __user_dummy = 0;
	(void)__user_dummy;
	auto* p = reinterpret_cast<int*>(arg);
	int ent_count;
	switch (cmd) {
	case RNDGETENTCNT: {
		int bits = static_cast<int>(random_credited_bits());
		return copy_to_user(p, &bits, sizeof(bits)) ? -EFAULT : 0;
	}
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&ent_count, p, sizeof(ent_count)))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		random_credit_bits(static_cast<unsigned int>(ent_count));
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int len;
		if (copy_from_user(&ent_count, p, sizeof(ent_count)) || copy_from_user(&len, p + 1, sizeof(len)))
			return -EFAULT;
		if (ent_count < 0 || len < 0)
			return -EINVAL;
		if (len) {
			ssize_t ret = pool_absorb_user_data(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(len));
			if (ret < 0)
				return ret;
			if (ret < len)
				return -EFAULT;
		}
		random_credit_bits(static_cast<unsigned int>(ent_count));
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!rng_is_initialized())
			return -ENODATA;
		generator_reseed();
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

const file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
};

const file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
};

void random_report_missed_warnings()
{
	if (urandom_warn_missed)
		pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n",
			  static_cast<int>(urandom_warn_missed));
	urandom_warn_missed = 0;
}

long do_getrandom(char* ubuf, size_t len, unsigned int flags)
{
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	if ((flags & (GRND_RANDOM | GRND_INSECURE)) == (GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	if (!rng_is_initialized() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		int ret = wait_for_random_bytes();
		if (ret)
			return ret;
	}
	if (len > 0x7ffff000)
		len = 0x7ffff000;
	return random_fill_user(ubuf, len);
}

long sys_getrandom(pt_regs* regs)
{
	return do_getrandom(reinterpret_cast<char*>(regs->di), static_cast<size_t>(regs->si),
			    static_cast<unsigned int>(regs->dx));
}

} // namespace tarvo
