// The class device the kernfs tests read through /sys (kernfs_dev.cpp).
#pragma once

struct kfs_device;

kfs_device* kfs_device_add();
void kfs_device_notify_knob(kfs_device* d);
void kfs_device_remove_knob(kfs_device* d);
void kfs_device_drop(kfs_device* d);
