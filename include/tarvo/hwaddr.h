// Textual MAC addresses.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr size_t ETH_ALEN = 6;

// "xx:xx:xx:xx:xx:xx" (any letter case) into 6 bytes; characters after the
// 17th are not examined.
bool mac_pton(const char* s, u8* mac);

} // namespace tarvo
