// Formatted strings in memory allocated to fit exactly.
#include <tarvo/bug.h>
#include <tarvo/fmt_services.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

char* kvasprintf(gfp_t gfp, const char* fmt, va_list args)
{
	va_list measure;
	va_copy(measure, args);
	unsigned int first = static_cast<unsigned int>(vsnprintf(nullptr, 0, fmt, measure));
	va_end(measure);

	auto* p = static_cast<char*>(kmalloc(first + 1, gfp));
	if (!p)
		return nullptr;

	va_list again;
	va_copy(again, args);
	unsigned int second = static_cast<unsigned int>(vsnprintf(p, first + 1, fmt, again));
	va_end(again);
	// An argument changed between the two passes; the text is cut to fit.
	WARN(second != first, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second, fmt);
	return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char* p = kvasprintf(gfp, fmt, args);
	va_end(args);
	return p;
}

// A constant format, or "%s" of a constant, may be shared instead of
// copied; release the result with the const-aware free.
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list args)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s")) {
		va_list ap;
		va_copy(ap, args);
		const char* s = va_arg(ap, const char*);
		va_end(ap);
		return kstrdup_const(s, gfp);
	}
	return kvasprintf(gfp, fmt, args);
}

} // namespace tarvo
