// Managed device resources, as code outside the device model uses them: a
// zeroed record whose release runs when the device's resources are
// released (its driver unbinds or its probe fails), newest first.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;

using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

[[nodiscard]] void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char* name);
void devres_add(device* dev, void* res);
void devres_free(void* res);
// Removes and frees the record for which match(dev, res, data) is true: 0 or -ENOENT.
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);

// The device's name: the initial name until it is added, then the object's.
[[nodiscard]] const char* dev_name(const device* dev);

} // namespace tarvo
