// The x86 branch filter, decoding side: turns the absolute targets the
// encoder wrote into E8 (call) and E9 (jmp) operands back into relative
// displacements, so that repeated calls to one function compressed well.
#pragma once

#include <tarvo/types.h>

namespace tarvo::xz {

// Decodes buf[0..size) in place. start is the stream position of buf[0]
// (the filter's start offset). The last four bytes are never converted:
// the encoder leaves an operand that would reach past the end alone too.
void bcj_x86_decode(u8* buf, size_t size, u32 start);

} // namespace tarvo::xz
