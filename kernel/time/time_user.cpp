// Copies of time records to and from user memory, in their user layouts:
// 16-byte timespec64 (two 64-bit words), 8-byte old timespec32 (two signed
// 32-bit words), and interval-then-value pairs of either.
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/time64.h>

namespace tarvo {

namespace {

struct user_timespec64 {
	s64 tv_sec;
	s64 tv_nsec;
};

struct user_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};

} // namespace

int get_timespec64(timespec64* ts, const void* uts)
{
	user_timespec64 kts;
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	// The nanoseconds are taken as given: callers validate.
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = static_cast<long>(kts.tv_nsec);
	return 0;
}

int put_timespec64(const timespec64* ts, void* uts)
{
	user_timespec64 kts{ ts->tv_sec, ts->tv_nsec };
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64* it, const void* uit)
{
	const char* base = static_cast<const char*>(uit);
	itimerspec64 kit;
	int ret = get_timespec64(&kit.it_interval, base);
	if (ret)
		return ret;
	ret = get_timespec64(&kit.it_value, base + sizeof(user_timespec64));
	if (ret)
		return ret;
	*it = kit;
	return 0;
}

int put_itimerspec64(const itimerspec64* it, void* uit)
{
	char* base = static_cast<char*>(uit);
	int ret = put_timespec64(&it->it_interval, base);
	if (ret)
		return ret;
	return put_timespec64(&it->it_value, base + sizeof(user_timespec64));
}

int get_old_timespec32(timespec64* ts, const void* uts)
{
	user_timespec32 kts;
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	ts->tv_nsec = kts.tv_nsec;
	return 0;
}

int put_old_timespec32(const timespec64* ts, void* uts)
{
	user_timespec32 kts{ static_cast<s32>(ts->tv_sec), static_cast<s32>(ts->tv_nsec) };
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_itimerspec32(itimerspec64* it, const void* uit)
{
	const char* base = static_cast<const char*>(uit);
	itimerspec64 kit;
	int ret = get_old_timespec32(&kit.it_interval, base);
	if (ret)
		return ret;
	ret = get_old_timespec32(&kit.it_value, base + sizeof(user_timespec32));
	if (ret)
		return ret;
	*it = kit;
	return 0;
}

int put_old_itimerspec32(const itimerspec64* it, void* uit)
{
	char* base = static_cast<char*>(uit);
	int ret = put_old_timespec32(&it->it_interval, base);
	if (ret)
		return ret;
	return put_old_timespec32(&it->it_value, base + sizeof(user_timespec32));
}

} // namespace tarvo
