// The "#!" line of a script: interpreter name and at most one argument
// (the rest of the line, inner blanks included), read from the first 256
// bytes of the file.
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\0'; }

int script_line_parse(char* buf, size_t len, script_line* out)
{
	if (len < 2 || buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	char* const limit = buf + len;
	char* end = static_cast<char*>(memchr(buf, '\n', len));
	if (!end) {
		// No newline in the buffer: accept only a name that ends
		// inside it (the argument may be cut, the name may not).
		char* p = buf + 2;
		while (p < limit && is_blank(*p))
			p++;
		if (p >= limit)
			return -ENOEXEC;
		while (p < limit && !ends_name(*p))
			p++;
		if (p >= limit)
			return -ENOEXEC;
		end = limit - 1;
	}
	while (end > buf + 2 && is_blank(end[-1]))
		end--;
	char* name = buf + 2;
	while (name < end && is_blank(*name))
		name++;
	if (name >= end)
		return -ENOEXEC;
	char* name_end = name;
	while (name_end < end && !ends_name(*name_end))
		name_end++;
	char* arg = nullptr;
	if (name_end < end && *name_end != '\0') {
		char* a = name_end;
		while (a < end && is_blank(*a))
			a++;
		if (a < end)
			arg = a;
	}
	*end = '\0';
	*name_end = '\0';
	out->interp = name;
	out->arg = arg;
	return 0;
}

} // namespace tarvo
