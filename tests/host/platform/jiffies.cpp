// The tick count for host tests that do not link the time core: it stands
// where the test puts it (0 at start).
#include <tarvo/jiffies.h>

namespace tarvo {

unsigned long jiffies;

} // namespace tarvo
