// Between the character-device number registry and the cdev objects.
#pragma once

#include <tarvo/cdev.h>
#include <tarvo/mutex.h>

namespace tarvo {

// Guards the range table and the device-number map.
extern mutex chrdev_ranges_lock;

module* fops_owner(const file_operations* fops);
// A reference on the object (and its module) unless it is going away.
[[nodiscard]] bool cdev_take(char_device* c);
// Drops an object reference without the module's (failed adds).
void cdev_drop_object(char_device* c);

// The device-number map: ranges of numbers to objects.
[[nodiscard]] int devmap_add(dev_t first, unsigned int count, char_device* owner);
void devmap_remove(dev_t first, unsigned int count, char_device* owner);
// The object for `dev` with a reference taken, or null.
[[nodiscard]] char_device* devmap_lookup(dev_t dev);

} // namespace tarvo
