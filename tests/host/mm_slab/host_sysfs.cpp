// What the slab's sysfs view needs of the rest of the system on the host:
// the top "kernel" directory (the device model makes it in the image), the
// file-system type registration and the clock, which host builds have no
// layer for, and an event helper that is never started (no helper path is
// set on the host).
#include <tarvo/kobject.h>
#include <tarvo/time64.h>
#include <tarvo/umh.h>

namespace tarvo {

kobject* kernel_kobj;

int sysfs_register_type() { return 0; }

void ktime_get_real_ts64(timespec64* ts) { *ts = {1, 2}; }

usermodehelper_request* call_usermodehelper_setup(const char*, char**, char**, gfp_t,
						  int (*)(usermodehelper_request*, cred*),
						  void (*)(usermodehelper_request*), void*)
{
	return nullptr;
}

int call_usermodehelper_exec(usermodehelper_request*, int) { return 0; }

} // namespace tarvo
