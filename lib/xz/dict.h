// The output buffer seen as the LZMA dictionary.
//
// In single-call mode every byte decoded so far stays in the caller's
// output buffer, so a match copies straight from there. `start` is where
// the dictionary was last reset: matches may not reach before it, and
// positions that select probability sets count from it.
#pragma once

#include <tarvo/types.h>

namespace tarvo::xz {

struct Dict {
	u8* buf;
	size_t size;  // capacity of buf
	size_t start; // position of the last dictionary reset
	size_t pos;   // next byte to write

	size_t filled() const { return pos - start; }
	size_t room() const { return size - pos; }
	void reset() { start = pos; }
};

} // namespace tarvo::xz
