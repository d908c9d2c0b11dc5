// Words and option lists of a command line: the one tokeniser of the
// kernel and of the boot image's firmware stub. Freestanding (it needs only
// the character table), so the boot image builds it too.
#include <tarvo/cmdline.h>
#include <tarvo/ctype.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

char* skip_spaces(const char* str)
{
	while (isspace(*str))
		++str;
	return const_cast<char*>(str);
}

char* next_arg(char* args, char** param, char** val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		// An '=' at position 0 is part of the name, not a split.
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

bool option_list_has(const char* list, const char* option)
{
	while (*list) {
		const char* o = option;
		const char* p = list;
		while (*o && *p == *o) {
			p++;
			o++;
		}
		if (!*o && (*p == ',' || *p == '\0'))
			return true;
		while (*p && *p != ',')
			p++;
		if (!*p)
			break;
		list = p + 1;
	}
	return false;
}

} // namespace tarvo
