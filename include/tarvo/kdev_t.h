// Device numbers inside the kernel: major << 20 | minor. One definition for
// the device model and the file layer, which both speak of them.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using dev_t = u32;

constexpr u32 MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;
[[nodiscard]] constexpr u32 MAJOR(dev_t d) { return d >> MINORBITS; }
[[nodiscard]] constexpr u32 MINOR(dev_t d) { return d & MINORMASK; }
[[nodiscard]] constexpr dev_t MKDEV(u32 ma, u32 mi) { return (ma << MINORBITS) | mi; }

} // namespace tarvo
