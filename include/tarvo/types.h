// Fixed-width integer types and the handful of kernel-wide scalar types.
//
// Only the compiler's freestanding headers are used, so the same header
// serves the kernel image and the host test build.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

namespace tarvo {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using phys_addr_t = u64;
using dma_addr_t = u64;
using resource_size_t = u64;
using ssize_t = long;
using loff_t = long long;
using gfp_t = unsigned int;

// Little- and big-endian tags: the same representation, kept apart in
// signatures so that a wire-order value reads as such.
using le16 = u16;
using le32 = u32;
using le64 = u64;
using be16 = u16;
using be32 = u32;
using be64 = u64;

} // namespace tarvo
