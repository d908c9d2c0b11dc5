// The device hot-plug lock: held across a device's online or offline
// change (the "online" file's writes take it too).
#pragma once

namespace tarvo {

void lock_device_hotplug();
void unlock_device_hotplug();
[[nodiscard]] bool try_lock_device_hotplug();
// For sysfs writers: does not wait. 0 with the lock held, or
// -ERESTARTNOINTR and the write is made again.
[[nodiscard]] int lock_device_hotplug_sysfs();

} // namespace tarvo
