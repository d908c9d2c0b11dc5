// Splitting a command line into an argument vector, in one allocation.
#include <tarvo/cmdline.h>
#include <tarvo/ctype.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

constexpr size_t argv_max_text = (4UL << 20) - 1;

// The next blank-separated word of s, or nullptr when none is left; *end
// is set just past it.
char* find_word(char* s, char** end)
{
	s = skip_spaces(s);
	if (!*s)
		return nullptr;
	char* e = s;
	while (*e && !isspace(*e))
		e++;
	*end = e;
	return s;
}

int count_words(char* s)
{
	int count = 0;
	char* end;
	for (char* w = find_word(s, &end); w; w = find_word(end, &end))
		count++;
	return count;
}

} // namespace

char** argv_split(gfp_t gfp, const char* str, int* argcp)
{
	size_t len = strnlen(str, argv_max_text);
	char* copy = static_cast<char*>(kmalloc(len + 1, gfp));
	if (!copy)
		return nullptr;
	memcpy(copy, str, len);
	copy[len] = '\0';

	int argc = count_words(copy);
	char** block = static_cast<char**>(kmalloc_array(argc + 2, sizeof(char*), gfp));
	if (!block) {
		kfree(copy);
		return nullptr;
	}
	// Slot 0 keeps the copy so that argv_free can find it.
	block[0] = copy;
	char** argv = block + 1;
	char** slot = argv;
	char* end;
	for (char* w = find_word(copy, &end); w; w = find_word(end, &end)) {
		*slot++ = w;
		if (*end)
			*end++ = '\0';
	}
	*slot = nullptr;
	if (argcp)
		*argcp = argc;
	return argv;
}

void argv_free(char** argv)
{
	if (!argv)
		return;
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

} // namespace tarvo
