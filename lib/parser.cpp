// Option patterns, captures and their conversions.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/parser.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

// Numbers are converted from a copy on the stack: at most 23 characters.
constexpr size_t number_buf_size = 24;

bool match_one(char* s, const char* p, substring args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		long len = -1;
		const char* meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		if (strncmp(p, s, meta - p))
			return false;

		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			len = static_cast<long>(simple_strtoul(p, const_cast<char**>(&p), 10));
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);
			if (str_len == 0)
				return false;
			if (len == -1 || static_cast<size_t>(len) > str_len)
				len = static_cast<long>(str_len);
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

// A capture too long for the buffer is no number any destination holds.
bool copy_number(char (&buf)[number_buf_size], const substring* s)
{
	return match_strlcpy(buf, s, sizeof(buf)) < sizeof(buf);
}

int match_number(substring* s, int* result, unsigned int base)
{
	char buf[number_buf_size];
	if (!copy_number(buf, s))
		return -ERANGE;
	char* endp;
	long val = simple_strtol(buf, &endp, base);
	if (endp == buf)
		return -EINVAL;
	if (val < -2147483647L - 1 || val > 2147483647L)
		return -ERANGE;
	*result = static_cast<int>(val);
	return 0;
}

} // namespace

int match_token(char* s, const match_entry* table, substring args[])
{
	const match_entry* p;
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring* s, int* result) { return match_number(s, result, 0); }
int match_octal(substring* s, int* result) { return match_number(s, result, 8); }
int match_hex(substring* s, int* result) { return match_number(s, result, 16); }

int match_uint(substring* s, unsigned int* result)
{
	char buf[number_buf_size];
	if (!copy_number(buf, s))
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring* s, u64* result)
{
	char buf[number_buf_size];
	if (!copy_number(buf, s))
		return -ERANGE;
	unsigned long long val;
	int ret = kstrtoull(buf, 0, &val);
	if (!ret)
		*result = val;
	return ret;
}

bool match_wildcard(const char* pattern, const char* str)
{
	const char* s = str;
	const char* p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char* dest, const substring* src, size_t size)
{
	size_t ret = src->to - src->from;
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char* match_strdup(const substring* s)
{
	size_t len = s->to - s->from;
	char* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
	if (p) {
		memcpy(p, s->from, len);
		p[len] = '\0';
	}
	return p;
}

} // namespace tarvo
