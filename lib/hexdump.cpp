// Hexadecimal conversion and one-line hex dumps.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/hexdump.h>
#include <tarvo/sprintf.h>

namespace tarvo {

namespace {

const char hex_digits[] = "0123456789abcdef";

template <typename T>
T load(const u8* p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(T));
	return v;
}

} // namespace

// Without data-dependent branches: each term is the digit's value plus one
// when the character is in its range, else 0.
int hex_to_bin(unsigned char ch)
{
	unsigned char cu = ch & 0xdf;
	return -1 + static_cast<int>((ch - '0' + 1) & static_cast<unsigned int>((ch - '9' - 1) & ('0' - 1 - ch)) >> 8) +
	       static_cast<int>((cu - 'A' + 11) & static_cast<unsigned int>((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

char* bin2hex(char* dst, const void* src, size_t count)
{
	auto* s = static_cast<const u8*>(src);
	while (count--) {
		*dst++ = hex_digits[*s >> 4];
		*dst++ = hex_digits[*s & 0xf];
		s++;
	}
	return dst;
}

int hex2bin(u8* dst, const char* src, size_t count)
{
	while (count--) {
		int hi = hex_to_bin(static_cast<unsigned char>(*src++));
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin(static_cast<unsigned char>(*src++));
		if (lo < 0)
			return -EINVAL;
		*dst++ = static_cast<u8>(hi << 4 | lo);
	}
	return 0;
}

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf, size_t linebuflen,
		       bool ascii)
{
	auto* ptr = static_cast<const u8*>(buf);
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > static_cast<size_t>(rowsize))
		len = static_cast<size_t>(rowsize);
	if ((groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) || len % groupsize)
		groupsize = 1;

	int ngroups = static_cast<int>(len) / groupsize;
	size_t ascii_column = static_cast<size_t>(rowsize * 2 + rowsize / groupsize + 1);
	int needed = ascii ? static_cast<int>(ascii_column + len) : (groupsize * 2 + 1) * ngroups - 1;

	if (!linebuflen)
		return needed;
	if (!len) {
		linebuf[0] = '\0';
		return 0;
	}

	// Room for one more character and the terminator.
	auto fits = [&] { return lx + 2 <= linebuflen; };

	if (groupsize > 1) {
		for (int j = 0; j < ngroups; j++) {
			const u8* g = ptr + j * groupsize;
			const char* sep = j ? " " : "";
			size_t room = linebuflen - lx;
			int ret;
			if (groupsize == 8)
				ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep,
					       static_cast<unsigned long long>(load<u64>(g)));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, load<u32>(g));
			else
				ret = snprintf(linebuf + lx, room, "%s%4.4x", sep, load<u16>(g));
			if (static_cast<size_t>(ret) >= room)
				return needed;
			lx += static_cast<size_t>(ret);
		}
	} else {
		for (size_t j = 0; j < len; j++) {
			if (j) {
				if (!fits())
					goto overflow;
				linebuf[lx++] = ' ';
			}
			if (!fits())
				goto overflow;
			linebuf[lx++] = hex_digits[ptr[j] >> 4];
			if (!fits())
				goto overflow;
			linebuf[lx++] = hex_digits[ptr[j] & 0xf];
		}
	}
	if (ascii) {
		while (lx < ascii_column) {
			if (!fits())
				goto overflow;
			linebuf[lx++] = ' ';
		}
		for (size_t j = 0; j < len; j++) {
			if (!fits())
				goto overflow;
			u8 ch = ptr[j];
			linebuf[lx++] = isascii(ch) && isprint(ch) ? static_cast<char>(ch) : '.';
		}
	}
	linebuf[lx] = '\0';
	return static_cast<int>(lx);

overflow:
	linebuf[lx] = '\0';
	return needed;
}

} // namespace tarvo
