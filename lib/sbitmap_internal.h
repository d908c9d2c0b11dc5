// What the scalable bitmap's queue shares with the bitmap itself.
#pragma once

#include <tarvo/sbitmap.h>

namespace tarvo {

[[nodiscard]] unsigned long sb_bits_below(unsigned int n);
// Folds a word's cleared bits back; see sbitmap.cpp.
bool sb_deferred_clear(sbitmap_cell* map, unsigned int depth, unsigned int hint, bool wrap);
// This CPU's hint (preemption off), replaced when not below depth; and its
// update after a search that found nr (-1: none).
unsigned int* sb_this_hint(sbitmap* sb);
unsigned int sb_update_hint_before(sbitmap* sb, unsigned int depth);
void sb_update_hint_after(sbitmap* sb, unsigned int depth, unsigned int hint, int nr);

} // namespace tarvo
