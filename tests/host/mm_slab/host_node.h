// A simulated memory node for the slab tests: an arena of frames with
// descriptors and a section map, a page allocator over it that checks what
// it gets back, the node counters and a per-CPU area. Also captures the log.
#pragma once

#include <string>

namespace mm_slab_host {

// Frames currently allocated from the arena.
long frames_in_use();
// Makes every allocation of at least `order` fail (-1: none), or the next
// `n` allocations of any order fail.
void fail_orders_from(int order);
void fail_next_pages(int n);
// Whether freed pages are filled with 0x5a (on by default).
void poison_freed_pages(bool on);
// Marks the next allocation as taken from the emergency reserves.
void next_pages_from_reserves();
// Node counters in bytes.
long slab_reclaimable_bytes();
long slab_unreclaimable_bytes();
// Everything printed so far, and a reset.
std::string log_text();
void log_clear();
// Runs kmem_cache_init once.
void slab_start();

} // namespace mm_slab_host
