// Shell-style glob matching: '?', '*', bracket classes with ranges and '!'
// negation, and backslash escapes.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

bool glob_match(const char* pat, const char* str);
// The same over `len` characters of a string that need not be terminated.
bool glob_match_len(const char* pat, const char* str, size_t len);

} // namespace tarvo
