// The caller the permission checks see: its ids and the capabilities it
// holds, set by each test.
#pragma once

#include <tarvo/types.h>

namespace fs_perm_host {

void set_caller(tarvo::u32 uid, tarvo::u32 gid, tarvo::u64 caps);

} // namespace fs_perm_host
