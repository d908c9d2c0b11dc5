// The text of a warning that carries its own message: printed just before
// the warning's report, which then skips its own "cut here" line.
#include <tarvo/bug.h>

#include "internal.h"

namespace tarvo {

void __warn_printk(const char* format, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, format);
	vprintk(format, args);
	va_end(args);
}

} // namespace tarvo
