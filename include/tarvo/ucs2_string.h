// UCS-2 strings (arrays of 16-bit units ending in a 0 unit), as firmware
// variables use them. Lengths are in units unless said otherwise.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

using ucs2_char_t = u16;

unsigned long ucs2_strnlen(const ucs2_char_t* s, size_t maxlength);
unsigned long ucs2_strlen(const ucs2_char_t* s);
// 2 * ucs2_strnlen(data, maxlength / 2): bytes before the 0 unit.
unsigned long ucs2_strsize(const ucs2_char_t* data, unsigned long maxlength);
int ucs2_strncmp(const ucs2_char_t* a, const ucs2_char_t* b, size_t len);
// Units copied (terminator excluded), or -E2BIG when it had to cut.
ssize_t ucs2_strscpy(ucs2_char_t* dst, const ucs2_char_t* src, size_t count);
// Bytes of the UTF-8 form, terminator excluded.
unsigned long ucs2_utf8size(const ucs2_char_t* src);
// Bytes written, terminator excluded; a NUL follows when room remains.
unsigned long ucs2_as_utf8(u8* dest, const ucs2_char_t* src, unsigned long maxlength);

} // namespace tarvo
