// The kernel's random-number generator, which does not exist yet. Weak
// references: callers test the address first (random_bytes_ready() in
// <tarvo/random.h>) and fall back to a local generator or to no mixing.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct notifier_block;

__attribute__((weak)) void get_random_bytes(void* buf, size_t len);
__attribute__((weak)) u32 get_random_u32();
// Mixes device data (not counted as entropy) into the pool.
__attribute__((weak)) void add_device_randomness(const void* buf, size_t len);
// Mixes the time and number of a handled interrupt into the pool.
__attribute__((weak)) void add_interrupt_randomness(int irq);
// Calls the notifier at once when the generator is initialised, else when
// it becomes ready; 0 or the registration's error.
__attribute__((weak)) int run_when_random_ready(notifier_block* nb);

} // namespace tarvo
