// The generator's entry points shared by its device files, start-up and
// tests (the kernel-wide ones are in <tarvo/random.h>).
#pragma once

#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

void generator_reseed();
[[nodiscard]] bool rng_is_initialized();
[[nodiscard]] unsigned int random_credited_bits();
// Credits bits while the generator is not ready.
void random_credit_bits(unsigned int bits);
void random_absorb(const void* buf, size_t len);
[[nodiscard]] ssize_t random_fill_user(char* ubuf, size_t len);
void random_jitter_once();
waitqueue_head* random_ready_waiters();
void random_report_missed_warnings();
[[nodiscard]] u64 random_key_epoch();
void random_set_key_epoch_for_test(u64 epoch);
[[nodiscard]] int wait_for_random_bytes();
void random_boot_seed(const char* command_line);
void random_late_init();
void random_add_bootloader_seed(const void* buf, size_t len);
void add_hwgenerator_randomness(const void* buf, size_t len, size_t entropy_bits, bool sleep_after);
u8 get_random_u8();
u16 get_random_u16();
u64 get_random_u64();
u32 __get_random_u32_below(u32 ceil);

struct file_operations;
extern const file_operations random_fops;
extern const file_operations urandom_fops;

} // namespace tarvo
