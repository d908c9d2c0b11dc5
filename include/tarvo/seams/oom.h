// The out-of-memory path of page faults, which does not exist yet. A weak
// reference; absent, the faulting access is simply retried.
#pragma once

namespace tarvo {

__attribute__((weak)) void pagefault_out_of_memory();

} // namespace tarvo
