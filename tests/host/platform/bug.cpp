// Warnings and bugs in host tests: a warning is counted and printed, a bug
// aborts the test binary with its place.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <tarvo/bug.h>

#include "tarvo_host.h"

namespace {

std::atomic<long> warning_count{0};

} // namespace

namespace tarvo_host {

long warnings() { return warning_count.load(); }

} // namespace tarvo_host

namespace tarvo {

void __warn_printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	std::vfprintf(stderr, format, args);
	va_end(args);
}

void __warn_report(const char* file, int line, unsigned int flags)
{
	warning_count.fetch_add(1);
	std::fprintf(stderr, "WARNING: at %s:%d\n", file, line);
}

void __bug_report(const char* file, int line)
{
	std::fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	std::abort();
}

} // namespace tarvo
