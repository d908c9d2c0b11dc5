// Differential runs against the C library on the overlapping subset:
// integer and string conversions of snprintf, and strtoull.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <tarvo/kstrtox.h>
#include <tarvo/sprintf.h>

namespace {

// Where the two sides deliberately differ, the generator does not go:
// a precision with the 0 flag (the kernel keeps zero padding), precision 0
// of the value 0 (the kernel prints "0"), '#' with 0 in hex ("0x0"), '#'
// with octal and a precision, '#' with decimal (undefined in C), and "%."
// without digits (the kernel keeps the full string).
struct Directive {
	std::string text;
	char conv;
	std::string length;
};

// The value as the conversion sees it after its length modifier.
unsigned long long effective(unsigned long long v, const std::string& length)
{
	if (length == "hh")
		return static_cast<unsigned char>(v);
	if (length == "h")
		return static_cast<unsigned short>(v);
	if (length.empty())
		return static_cast<unsigned int>(v);
	return v;
}

Directive make_directive(std::mt19937_64& rng, unsigned long long v)
{
	static const char convs[] = "diuxXo";
	static const char* const lengths[] = {"hh", "h", "", "l", "ll", "z", "t"};
	Directive d;
	d.conv = convs[rng() % 6];
	d.length = lengths[rng() % 7];
	unsigned long long value = effective(v, d.length);
	bool hex = d.conv == 'x' || d.conv == 'X';
	bool alt = (hex || d.conv == 'o') && rng() % 3 == 0;
	bool has_precision = rng() % 3 == 0;
	int precision = static_cast<int>(rng() % 22);
	bool zero = rng() % 3 == 0 && !has_precision;
	d.text = "%";
	if (rng() % 4 == 0)
		d.text += '-';
	if (rng() % 4 == 0)
		d.text += '+';
	if (rng() % 4 == 0)
		d.text += ' ';
	if (zero)
		d.text += '0';
	if (alt && !(d.conv == 'o' && has_precision) && !(hex && value == 0))
		d.text += '#';
	if (rng() % 2)
		d.text += std::to_string(rng() % 30);
	if (has_precision && !(precision == 0 && value == 0))
		d.text += "." + std::to_string(precision);
	d.text += d.length;
	d.text += d.conv;
	return d;
}

unsigned long long random_value(std::mt19937_64& rng)
{
	switch (rng() % 6) {
	case 0:
		return rng() % 10;
	case 1:
		return rng() % 100000;
	case 2:
		return static_cast<unsigned long long>(-static_cast<long long>(rng() % 100000));
	case 3:
		return 1ULL << (rng() % 64);
	case 4: {
		static const unsigned long long edges[] = {0, 1, 99999999, 100000000, 9999999999999999ULL,
							   10000000000000000ULL, ULLONG_MAX, 1ULL << 63, INT_MAX,
							   static_cast<unsigned long long>(INT_MIN), UINT_MAX};
		return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
	}
	default:
		return rng();
	}
}

template <typename... A>
void compare(const std::string& fmt, A... args)
{
	char ours[256], theirs[256];
	int n1 = tarvo::snprintf(ours, sizeof(ours), fmt.c_str(), args...);
	int n2 = std::snprintf(theirs, sizeof(theirs), fmt.c_str(), args...);
	ASSERT_EQ(n1, n2) << fmt;
	ASSERT_STREQ(ours, theirs) << fmt;
	// A short window agrees too.
	size_t small = static_cast<size_t>(n2) / 2 + 1;
	n1 = tarvo::snprintf(ours, small, fmt.c_str(), args...);
	n2 = std::snprintf(theirs, small, fmt.c_str(), args...);
	ASSERT_EQ(n1, n2) << fmt;
	ASSERT_STREQ(ours, theirs) << fmt;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

TEST(Differential, IntegerConversionsAgreeWithLibc)
{
	std::mt19937_64 rng(20261216);
	for (int i = 0; i < 200000; i++) {
		unsigned long long v = random_value(rng);
		Directive d = make_directive(rng, v);
		std::string fmt = "<" + d.text + ">";
		// Pass each value at the width its length modifier reads.
		if (d.length == "l" || d.length == "ll" || d.length == "z" || d.length == "t") {
			compare(fmt, v);
		} else {
			compare(fmt, static_cast<unsigned int>(v));
		}
	}
}

TEST(Differential, StringAndCharacterConversionsAgreeWithLibc)
{
	std::mt19937_64 rng(77);
	for (int i = 0; i < 50000; i++) {
		std::string s;
		size_t len = rng() % 40;
		for (size_t k = 0; k < len; k++)
			s += static_cast<char>(' ' + rng() % 95);
		std::string fmt = "[%";
		if (rng() % 3 == 0)
			fmt += '-';
		if (rng() % 2)
			fmt += std::to_string(rng() % 50);
		if (rng() % 2)
			fmt += "." + std::to_string(rng() % 50);
		bool chr = rng() % 4 == 0;
		fmt += chr ? "c]" : "s]";
		fmt += "%s|%%";
		if (chr)
			compare(fmt, static_cast<int>(' ' + rng() % 95), "tail");
		else
			compare(fmt, s.c_str(), "tail");
	}
}

#pragma GCC diagnostic pop

TEST(Differential, Strtoull)
{
	std::mt19937_64 rng(5);
	static const char alphabet[] = "0123456789abcdefABCDEFxX+-\n g";
	for (int i = 0; i < 200000; i++) {
		std::string s;
		if (rng() % 3 == 0)
			s += rng() % 2 ? "0x" : "0";
		size_t len = rng() % 24;
		for (size_t k = 0; k < len; k++) {
			if (rng() % 8)
				s += static_cast<char>('0' + rng() % 10);
			else
				s += alphabet[rng() % (sizeof(alphabet) - 1)];
		}
		static const unsigned int bases[] = {0, 8, 10, 16};
		unsigned int base = bases[rng() % 4];

		// The C library skips blanks and takes a sign; the kernel's
		// readers take neither (kstrtoull takes one '+').
		bool plain = !s.empty() && s[0] != ' ' && s[0] != '\n' && s[0] != '-' && s[0] != '+';
		char* end;
		errno = 0;
		unsigned long long want = std::strtoull(s.c_str(), &end, static_cast<int>(base));
		bool overflow = errno == ERANGE;
		size_t used = static_cast<size_t>(end - s.c_str());

		// With base 16 the kernel skips "0x" whatever follows it.
		bool bare_prefix = base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x' &&
				   !std::isxdigit(static_cast<unsigned char>(s.size() > 2 ? s[2] : 0));
		if (plain && !overflow && !bare_prefix) {
			char* ours_end;
			unsigned long long got = tarvo::simple_strtoull(s.c_str(), &ours_end, base);
			ASSERT_EQ(got, want) << s << " base " << base;
			ASSERT_EQ(static_cast<size_t>(ours_end - s.c_str()), used) << s << " base " << base;
		}

		// Strict: accepted exactly when the C library used the whole text
		// (one final newline aside) without overflow.
		unsigned long long strict = 0;
		int rv = tarvo::kstrtoull(s.c_str(), base, &strict);
		std::string body = s;
		if (!body.empty() && body.back() == '\n')
			body.pop_back();
		bool whole = plain || (!s.empty() && s[0] == '+' && s.size() > 1 && s[1] != '+' && s[1] != '-' &&
				       s[1] != ' ' && s[1] != '\n');
		if (whole) {
			errno = 0;
			want = std::strtoull(body.c_str(), &end, static_cast<int>(base));
			bool all = !body.empty() && *end == '\0' && end != body.c_str();
			// Overflow of the digit run is reported before the tail is looked at.
			if (errno == ERANGE) {
				ASSERT_EQ(rv, -34) << s << " base " << base;
			} else if (all) {
				ASSERT_EQ(rv, 0) << s << " base " << base;
				ASSERT_EQ(strict, want) << s;
			} else {
				ASSERT_EQ(rv, -22) << s << " base " << base;
			}
		} else {
			ASSERT_NE(rv, 0) << s;
		}
	}
}

} // namespace

namespace {

// sscanf on the common ground: numbers that fit, no '+' signs, the
// conversions d, u, x, o and s, separated by blanks or a literal.
TEST(Differential, SscanfAgreesWithLibc)
{
	std::mt19937_64 rng(11);
	static const char convs[] = "duxos";
	for (int i = 0; i < 50000; i++) {
		std::string fmt, input;
		int n = 1 + static_cast<int>(rng() % 4);
		std::string conv_list;
		for (int k = 0; k < n; k++) {
			char conv = convs[rng() % 5];
			conv_list += conv;
			std::string sep = rng() % 2 ? " " : ",";
			fmt += std::string("%") + conv + (k + 1 < n ? sep : "");
			std::string field;
			unsigned int v = static_cast<unsigned int>(rng() % 100000);
			char text[32];
			switch (conv) {
			case 'd':
				std::snprintf(text, sizeof(text), "%d", static_cast<int>(v) - 50000);
				break;
			case 'u':
				std::snprintf(text, sizeof(text), "%u", v);
				break;
			case 'x':
				std::snprintf(text, sizeof(text), rng() % 2 ? "%x" : "0x%x", v);
				break;
			case 'o':
				std::snprintf(text, sizeof(text), "%o", v);
				break;
			default:
				std::snprintf(text, sizeof(text), "w%u", v);
				break;
			}
			field = text;
			// Sometimes break the input short or put a stray letter in.
			if (rng() % 10 == 0)
				field = "q";
			input += (rng() % 3 ? "" : "  ") + field + (k + 1 < n ? sep : "");
		}
		unsigned int ours[4] = {}, theirs[4] = {};
		char ours_s[4][32] = {}, theirs_s[4][32] = {};
		void* a[4];
		void* b[4];
		for (int k = 0; k < 4; k++) {
			bool str = k < n && conv_list[static_cast<size_t>(k)] == 's';
			a[k] = str ? static_cast<void*>(ours_s[k]) : static_cast<void*>(&ours[k]);
			b[k] = str ? static_cast<void*>(theirs_s[k]) : static_cast<void*>(&theirs[k]);
		}
		int r1 = tarvo::sscanf(input.c_str(), fmt.c_str(), a[0], a[1], a[2], a[3]);
		int r2 = std::sscanf(input.c_str(), fmt.c_str(), b[0], b[1], b[2], b[3]);
		ASSERT_EQ(r1, r2) << fmt << " on " << input;
		for (int k = 0; k < r2; k++) {
			ASSERT_EQ(ours[k], theirs[k]) << fmt << " on " << input;
			ASSERT_STREQ(ours_s[k], theirs_s[k]) << fmt << " on " << input;
		}
	}
}

} // namespace
