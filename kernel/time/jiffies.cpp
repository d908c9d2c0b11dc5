// The tick counter. It starts 300 s before its low 32 bits wrap, so that
// code comparing jiffies wrongly fails early rather than after 497 days.
#include <tarvo/jiffies.h>

namespace tarvo {

__attribute__((aligned(64))) unsigned long jiffies = INITIAL_JIFFIES;

// The same word under its 64-bit name.
extern u64 jiffies_64 __attribute__((alias("_ZN5tarvo7jiffiesE")));

} // namespace tarvo
