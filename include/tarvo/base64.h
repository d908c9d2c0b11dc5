// Base64 with the RFC 4648 alphabet and '=' padding, no line breaks.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr int BASE64_CHARS(int nbytes) { return ((nbytes + 2) / 3) * 4; }

// Characters written (no terminator).
int base64_encode(const u8* src, int srclen, char* dst);
// Bytes written, or -1 for a character outside the alphabet or non-zero
// leftover bits.
int base64_decode(const char* src, int srclen, u8* dst);

} // namespace tarvo
