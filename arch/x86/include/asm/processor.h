// Small processor primitives used by portable code.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

// The pause hint in spin-wait loops.
__always_inline void cpu_relax() { asm volatile("pause" : : : "memory"); }

} // namespace tarvo
