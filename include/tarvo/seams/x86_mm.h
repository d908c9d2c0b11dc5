// The x86 memory services that do not exist yet: the layout of executable
// memory. Weak reference: absent, the generic default layout is used.
#pragma once

namespace tarvo {

struct execmem_info;

__attribute__((weak)) execmem_info* execmem_arch_setup();

} // namespace tarvo
