// The device hot-plug lock: held across a device's online or offline
// change (the "online" file's writes take it too).
#pragma once

namespace tarvo {

void lock_device_hotplug();
void unlock_device_hotplug();

} // namespace tarvo
