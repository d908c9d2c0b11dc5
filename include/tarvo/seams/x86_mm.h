// The x86 layout of executable memory, which does not exist yet. A weak
// reference: absent, the generic default layout is used.
#pragma once

namespace tarvo {

struct execmem_info;

__attribute__((weak)) execmem_info* execmem_arch_setup();

} // namespace tarvo
