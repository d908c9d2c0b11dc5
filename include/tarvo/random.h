// Random bytes from the kernel's random-number generator.
//
// The generator is not part of the image yet (<tarvo/seams/random.h>):
// until it is, callers check random_bytes_ready() before relying on it.
#pragma once

#include <tarvo/seams/random.h>

namespace tarvo {

inline bool random_bytes_ready() { return get_random_bytes != nullptr; }

} // namespace tarvo
