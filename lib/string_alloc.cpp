// String helpers that allocate their result: quoted copies, copies with
// replacements and arrays of generated names.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/seams/mm.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

char* dup_text(const char* s, gfp_t gfp)
{
	size_t len = strlen(s) + 1;
	auto* p = static_cast<char*>(kmalloc(len, gfp));
	if (p)
		memcpy(p, s, len);
	return p;
}

// Control and quoting characters a message must not carry raw.
constexpr const char QUOTABLE[] = "\f\n\r\t\v\a\x1b\\\"";

} // namespace

char* kstrdup_quotable(const char* src, gfp_t gfp)
{
	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	size_t dlen = static_cast<size_t>(string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, QUOTABLE));
	auto* dst = static_cast<char*>(kmalloc(dlen + 1, gfp));
	if (!dst)
		return nullptr;
	WARN_ON(static_cast<size_t>(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, QUOTABLE)) != dlen);
	dst[dlen] = '\0';
	return dst;
}

char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp)
{
	constexpr size_t PAGE = 4096;
	auto* buffer = static_cast<char*>(kmalloc(PAGE, GFP_KERNEL));
	if (!buffer)
		return nullptr;
	int res = task_cmdline_copy ? task_cmdline_copy(task, buffer, PAGE - 1) : 0;
	if (res < 0)
		res = 0;
	buffer[res] = '\0';
	// Trailing NULs go; the ones between arguments become spaces.
	while (res > 0 && buffer[res - 1] == '\0')
		res--;
	for (int i = 0; i < res; i++) {
		if (buffer[i] == '\0')
			buffer[i] = ' ';
	}
	char* quoted = kstrdup_quotable(buffer, gfp);
	kfree(buffer);
	return quoted;
}

char* kstrdup_quotable_file(file* f, gfp_t gfp)
{
	constexpr int PATH_BUFFER = 4096 + 11;
	if (!f)
		return dup_text("<unknown>", gfp);
	auto* temp = static_cast<char*>(kmalloc(PATH_BUFFER, GFP_KERNEL));
	if (!temp)
		return dup_text("<no_memory>", gfp);
	char* name = file_path && d_path ? d_path(file_path(f), temp, PATH_BUFFER) : ERR_PTR<char>(-ENAMETOOLONG);
	char* quoted = IS_ERR(name) ? dup_text("<too_long>", gfp) : kstrdup_quotable(name, gfp);
	kfree(temp);
	return quoted;
}

char* kstrdup_and_replace(const char* src, char old, char replacement, gfp_t gfp)
{
	char* dst = dup_text(src, gfp);
	return dst ? strreplace(dst, old, replacement) : nullptr;
}

void kfree_strarray(char** array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

char** kasprintf_strarray(gfp_t gfp, const char* prefix, size_t n)
{
	auto** names = static_cast<char**>(kcalloc(n + 1, sizeof(char*), gfp));
	if (!names)
		return nullptr;
	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

} // namespace tarvo
