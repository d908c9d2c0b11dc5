// The "earlycon" early console.
#pragma once

namespace tarvo {

// 0 or a negative error (-ENOENT: no entry matched, -EALREADY: an early
// console exists).
[[nodiscard]] int earlycon_setup(char* text);
// The "earlycon" parameter handler.
int earlycon_param(char* value);

} // namespace tarvo
