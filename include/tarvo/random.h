// Random bytes from the kernel's random-number generator.
//
// The generator is not part of the image yet: until it is, the function is
// absent (a null weak reference) and callers check random_bytes_ready()
// before relying on it.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) void get_random_bytes(void* buf, size_t len);
// Mixes device data (not counted as entropy) into the pool.
__attribute__((weak)) void add_device_randomness(const void* buf, size_t len);

// Mixes the time and number of a handled interrupt into the pool.
__attribute__((weak)) void add_interrupt_randomness(int irq);

inline bool random_bytes_ready() { return get_random_bytes != nullptr; }

} // namespace tarvo
