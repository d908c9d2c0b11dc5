// The hardware random-source core's pieces below its attribute files and
// device, shared with its tests.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Entropy bits for `count` bytes at `quality` (bits per 1024), carrying
// the fraction (in 1/1024 bit) in *remainder.
[[nodiscard]] unsigned int hwrng_credit_bits(unsigned int* remainder, unsigned int count, u16 quality);
// /dev/hwrng's read loop; `to_user` says whether `out` is a user address.
[[nodiscard]] ssize_t hwrng_read_out(char* out, size_t size, bool nonblock, bool to_user);
// The attribute files "rng_current", "rng_available", "rng_selected" and
// "rng_quality": text into a page-sized buffer, writes of sysfs text.
[[nodiscard]] ssize_t hwrng_current_show(char* buf);
[[nodiscard]] ssize_t hwrng_current_store(const char* buf, size_t count);
[[nodiscard]] ssize_t hwrng_available_show(char* buf);
[[nodiscard]] ssize_t hwrng_selected_show(char* buf);
[[nodiscard]] ssize_t hwrng_quality_show(char* buf);
[[nodiscard]] ssize_t hwrng_quality_store(const char* buf, size_t count);
// Their group, for the misc device record.
extern const void* const hwrng_attr_groups[];

} // namespace tarvo
