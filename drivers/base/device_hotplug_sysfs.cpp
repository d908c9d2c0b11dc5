// The device hot-plug lock as sysfs writers take it.
#include <tarvo/device_hotplug.h>
#include <tarvo/errno.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/timer.h>

namespace tarvo {

// A sysfs writer that waited here while the lock holder removes sysfs
// files could wait for itself: it backs off and its write is restarted
// instead.
int lock_device_hotplug_sysfs()
{
	if (try_lock_device_hotplug())
		return 0;
	msleep(5);
	task_set_thread_flag(get_current(), TI_NOTIFY_SIGNAL);
	return -ERESTARTNOINTR;
}

} // namespace tarvo
