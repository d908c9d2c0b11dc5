// Random numbers from the kernel's generator (drivers/char/random.cpp):
// cryptographically strong output from any context, also before the
// generator is fully seeded (then only as good as the pool), and the
// entropy inputs of the rest of the kernel.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct notifier_block;

void get_random_bytes(void* buf, size_t len);
[[nodiscard]] u8 get_random_u8();
[[nodiscard]] u16 get_random_u16();
[[nodiscard]] u32 get_random_u32();
[[nodiscard]] u64 get_random_u64();
// Uniform in [0, ceil); ceil 0 gives a plain 32-bit value.
[[nodiscard]] u32 __get_random_u32_below(u32 ceil);
[[nodiscard]] bool rng_is_initialized();
// 0 once seeded, or the restart code when a signal interrupts the wait.
[[nodiscard]] int wait_for_random_bytes();

// Mixes device data (not counted as entropy) into the pool.
void add_device_randomness(const void* buf, size_t len);
// Mixes the time and number of a handled interrupt in (hard-interrupt context).
void add_interrupt_randomness(int irq);
// Calls the notifier at once when the generator is seeded, else when it
// becomes so; 0 or the registration's error.
int run_when_random_ready(notifier_block* nb);

// Start-up: boot-loader seeds, the seed after command-line parsing, and the
// step after timekeeping.
void random_add_bootloader_seed(const void* buf, size_t len);
void random_boot_seed(const char* command_line);
void random_late_init();

} // namespace tarvo
