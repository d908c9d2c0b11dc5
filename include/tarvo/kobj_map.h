// Device-number maps: a look-up of one number calls the probe of the
// narrowest registered range that holds it.
#pragma once

#include <tarvo/kdev_t.h>
#include <tarvo/mutex.h>

namespace tarvo {

struct kobject;
struct module;
struct kobj_map;

using kobj_probe_t = kobject* (*)(dev_t dev, int* index, void* data);
using kobj_lock_t = int (*)(dev_t dev, void* data);

// Both allocations or neither; the owner's lock guards every change and walk.
[[nodiscard]] kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock);
[[nodiscard]] int kobj_map_add(kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t probe,
			       kobj_lock_t lock, void* data);
void kobj_unmap(kobj_map* domain, dev_t dev, unsigned long range);
[[nodiscard]] kobject* kobj_lookup(kobj_map* domain, dev_t dev, int* index);

} // namespace tarvo
