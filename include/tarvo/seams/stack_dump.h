// What the register and stack dumps use of the small library services,
// which do not exist yet: the header line naming the CPU, the task and the
// taints. A weak reference: absent, the dumps start with their registers.
#pragma once

namespace tarvo {

__attribute__((weak)) void stack_dump_header(const char* log_lvl);

} // namespace tarvo
