// System-wide report files in the proc root.
#include "proc_base.h"

namespace tarvo {

void proc_reports_start() {}

} // namespace tarvo
