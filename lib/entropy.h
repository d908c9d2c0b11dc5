// The system entropy source (the random-number subsystem provides it).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

void get_random_bytes(void* buf, size_t len);

} // namespace tarvo
