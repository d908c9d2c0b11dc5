// Allocation-context flags passed with every allocation request.
//
// The values are part of the system's interface: they are printed by name
// ("%pGg") and compared bit by bit by the allocators.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr gfp_t GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
constexpr gfp_t GFP_DMA32 = 0x4;
constexpr gfp_t __GFP_MOVABLE = 0x8;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_ZERO = 0x100;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x800;
constexpr gfp_t __GFP_WRITE = 0x1000;
constexpr gfp_t __GFP_NOWARN = 0x2000;
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x4000;
constexpr gfp_t __GFP_NOFAIL = 0x8000;
constexpr gfp_t __GFP_NORETRY = 0x10000;
constexpr gfp_t __GFP_MEMALLOC = 0x20000;
constexpr gfp_t __GFP_COMP = 0x40000;
constexpr gfp_t __GFP_NOMEMALLOC = 0x80000;
constexpr gfp_t __GFP_HARDWALL = 0x100000;
constexpr gfp_t __GFP_THISNODE = 0x200000;
constexpr gfp_t __GFP_ACCOUNT = 0x400000;
constexpr gfp_t __GFP_ZEROTAGS = 0x800000;

constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
constexpr gfp_t GFP_USER = GFP_KERNEL | __GFP_HARDWALL;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;

static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0x820 && GFP_NOWAIT == 0x2800);
static_assert(GFP_HIGHUSER_MOVABLE == 0x100cca && GFP_KERNEL_ACCOUNT == 0x400cc0);

inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

} // namespace tarvo
