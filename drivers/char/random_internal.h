// The generator's entry points shared by its device files, start-up and
// tests (the kernel-wide ones are in <tarvo/random.h>).
#pragma once

#include <tarvo/random.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

void generator_reseed();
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
void add_hwgenerator_randomness(const void* buf, size_t len, size_t entropy_bits, bool sleep_after);

struct file_operations;
extern const file_operations random_fops;
extern const file_operations urandom_fops;

} // namespace tarvo
