// Host stand-in for the processor primitives used by portable code.
#pragma once

namespace tarvo {

inline void cpu_relax() { __builtin_ia32_pause(); }

} // namespace tarvo
