// Host printing for these tests until the log's host side exists: the text
// goes to stderr, level prefix and all, where WarnCapture can see it.
#include <cstdarg>
#include <cstdio>

#include <tarvo/printk.h>

namespace tarvo {

int vprintk(const char* format, va_list args) { return std::vfprintf(stderr, format, args); }

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int n = vprintk(format, args);
	va_end(args);
	return n;
}

} // namespace tarvo
