// The terminal layer, which is not linked yet: what vhangup asks of it.
// Weak reference; absent, there is no controlling terminal to hang up.
#pragma once

namespace tarvo {

// Hangs up the calling task's controlling terminal, if it has one.
__attribute__((weak)) void tty_vhangup_self();

} // namespace tarvo
