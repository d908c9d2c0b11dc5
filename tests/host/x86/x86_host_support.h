// What the x86 host tests share: the captured kernel log, and the kernel
// services the code under test calls, played by the tests.
#pragma once

#include <string>

namespace x86_host {

// Everything printed since the last clear.
std::string& log();
void log_clear();
// Times panic was called, and its last message.
int panics();
const std::string& last_panic();
// Physical memory that responds to the memory-map probe: [0, end).
void ram_responds_below(unsigned long long end);

} // namespace x86_host
