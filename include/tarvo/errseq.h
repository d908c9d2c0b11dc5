// Error sequence counters: several readers of one file each learn about a
// write-back error exactly once.
//
// Word layout: bits 0-11 the latest error (positive, 0 none), bit 12 "seen"
// (someone observed the current value), bits 13-31 a counter bumped when a
// new error follows one that was seen. Updates are compare-and-exchange
// only; each reader keeps its own sample.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using errseq_t = u32;

constexpr u32 ERRSEQ_SHIFT = 12;
constexpr u32 ERRSEQ_SEEN = 1u << ERRSEQ_SHIFT;
constexpr u32 ERRSEQ_CTR_INC = 1u << (ERRSEQ_SHIFT + 1);
constexpr u32 ERRSEQ_ERR_MASK = ERRSEQ_SEEN - 1;

// Records err (-4095..-1); returns the previous value.
errseq_t errseq_set(errseq_t* eseq, int err);
errseq_t errseq_sample(errseq_t* eseq);
[[nodiscard]] int errseq_check(errseq_t* eseq, errseq_t since);
[[nodiscard]] int errseq_check_and_advance(errseq_t* eseq, errseq_t* since);

} // namespace tarvo
