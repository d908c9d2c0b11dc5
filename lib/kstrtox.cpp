// Strict text-to-integer conversion.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>

namespace tarvo {

namespace {

constexpr size_t NO_LIMIT = 0x7fffffff;

// "0"-"9", "a"-"f", "A"-"F"; anything else is not a digit (16 and above).
unsigned int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return static_cast<unsigned int>(c - '0');
	char lc = _tolower(c);
	if (lc >= 'a' && lc <= 'f')
		return static_cast<unsigned int>(lc - 'a' + 10);
	return 16;
}

int kstrtoull_nosign(const char* s, unsigned int base, unsigned long long* res)
{
	unsigned long long value;
	s = parse_integer_radix(s, &base);
	unsigned int rv = parse_integer_digits(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

} // namespace

const char* parse_integer_radix(const char* s, unsigned int* base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int parse_integer_digits_limit(const char* s, unsigned int base, unsigned long long* res,
					size_t max_chars)
{
	unsigned long long value = 0;
	unsigned int rv = 0;
	while (max_chars--) {
		unsigned int digit = digit_value(*s);
		if (digit >= base)
			break;
		// The exact test only when the top four bits are in play.
		if (value & 0xf000000000000000ULL) {
			if (value > (~0ULL - digit) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		value = value * base + digit;
		rv++;
		s++;
	}
	*res = value;
	return rv;
}

unsigned int parse_integer_digits(const char* s, unsigned int base, unsigned long long* res)
{
	return parse_integer_digits_limit(s, base, res, NO_LIMIT);
}

int kstrtoull(const char* s, unsigned int base, unsigned long long* res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_nosign(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res)
{
	unsigned long long tmp;
	int rv;
	if (s[0] == '-') {
		rv = kstrtoull_nosign(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if (tmp > (1ULL << 63))
			return -ERANGE;
		*res = static_cast<long long>(0 - tmp);
		return 0;
	}
	rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp >= (1ULL << 63))
		return -ERANGE;
	*res = static_cast<long long>(tmp);
	return 0;
}

namespace {

// Parses at full width, then narrows: a value the destination cannot hold
// is out of range, never cut.
template <typename Wide, typename T>
int kstrto_narrow(int (*parse)(const char*, unsigned int, Wide*), const char* s, unsigned int base, T* res)
{
	Wide tmp;
	int rv = parse(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

} // namespace

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return kstrto_narrow(kstrtoull, s, base, res); }
int _kstrtol(const char* s, unsigned int base, long* res) { return kstrto_narrow(kstrtoll, s, base, res); }
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return kstrto_narrow(kstrtoull, s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return kstrto_narrow(kstrtoll, s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return kstrto_narrow(kstrtoull, s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return kstrto_narrow(kstrtoll, s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return kstrto_narrow(kstrtoull, s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return kstrto_narrow(kstrtoll, s, base, res); }

int kstrtobool(const char* s, bool* res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case 't':
	case 'T':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case 'f':
	case 'F':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			return -EINVAL;
		}
	default:
		return -EINVAL;
	}
}

} // namespace tarvo
