// The read-only "transform" parameter of the registry-backed CRCs.
#pragma once

#include <tarvo/moduleparam.h>

namespace tarvo::crc_detail {

// No hash registry offers these checks in this system, so the built-in
// routine is always the one in use.
int transform_get(char* buffer, const module_param_record* kp);

constexpr param_ops transform_ops = {0, nullptr, transform_get, nullptr};

} // namespace tarvo::crc_detail
