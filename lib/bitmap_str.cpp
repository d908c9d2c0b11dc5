// The text forms of bitmaps: the hexadecimal mask form (comma-separated
// 32-bit chunks, most significant first) and the list form
// ("0-3,8,16-31:2/4"), read into a caller's bitmap and printed through the
// formatter's bitmap directives.
#include <tarvo/bitmap.h>
#include <tarvo/ctype.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/hexdump.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr size_t page_size = 4096;

// A delimiter separates chunks and regions; a region also ends at NUL or
// a newline, where the whole text ends.
bool is_delimiter(char c) { return isspace(c) || c == ','; }
bool end_of_str(char c) { return c == '\0' || c == '\n'; }
bool end_of_region(char c) { return is_delimiter(c) || end_of_str(c); }

// Hexadecimal form.

void set_chunk(unsigned long* maskp, unsigned int k, u32 value)
{
	unsigned long& word = maskp[k / 2];
	unsigned int shift = 32 * (k % 2);
	word = (word & ~(0xffffffffUL << shift)) | (static_cast<unsigned long>(value) << shift);
}

// Reads one chunk of up to eight digits backwards from text[end];
// returns the index before it (-1 when the text is used up), or a negative
// error number, which is always below -1.
long get_x32_reverse(const char* text, long end, u32* num)
{
	u32 ret = 0;
	for (unsigned int i = 0; i < 32; i += 4) {
		int c = hex_to_bin(static_cast<unsigned char>(text[end--]));
		if (c < 0)
			return -EINVAL;
		ret |= static_cast<u32>(c) << i;
		if (end < 0 || is_delimiter(text[end]))
			goto out;
	}
	// Eight digits read and the chunk goes on: a ninth digit overflows,
	// anything else is not part of the form.
	if (hex_to_bin(static_cast<unsigned char>(text[end])) >= 0)
		return -EOVERFLOW;
	return -EINVAL;
out:
	*num = ret;
	return end;
}

// Region parse state: bits start..end (inclusive), `off` bits used of
// every group of `group_len`.
struct list_region {
	unsigned int start;
	unsigned int end;
	unsigned int off;
	unsigned int group_len;
	unsigned int nbits;
};

// A number: "N" (the last bit) or decimal digits below 2^32.
const char* bitmap_getnum(const char* str, unsigned int* num, unsigned int lastbit)
{
	if (str[0] == 'N') {
		*num = lastbit;
		return str + 1;
	}
	unsigned long long n;
	unsigned int len = parse_integer_digits(str, 10, &n);
	if (!len)
		return ERR_PTR<const char>(-EINVAL);
	if ((len & KSTRTOX_OVERFLOW) || n != static_cast<u32>(n))
		return ERR_PTR<const char>(-EOVERFLOW);
	*num = static_cast<unsigned int>(n);
	return str + len;
}

const char* bitmap_find_region(const char* str)
{
	while (is_delimiter(*str) && *str != '\n')
		str++;
	return end_of_str(*str) ? nullptr : str;
}

// Parses one region; returns where the next may start, nullptr at the end
// of the text, or an error.
const char* bitmap_parse_region(const char* str, list_region* r)
{
	unsigned int lastbit = r->nbits - 1;

	if (!strncasecmp(str, "all", 3)) {
		r->start = 0;
		r->end = lastbit;
		str += 3;
	} else {
		str = bitmap_getnum(str, &r->start, lastbit);
		if (IS_ERR(str))
			return str;
		if (end_of_region(*str)) {
			r->end = r->start;
			goto no_pattern;
		}
		if (*str != '-')
			return ERR_PTR<const char>(-EINVAL);
		str = bitmap_getnum(str + 1, &r->end, lastbit);
		if (IS_ERR(str))
			return str;
	}

	if (end_of_region(*str))
		goto no_pattern;
	if (*str != ':')
		return ERR_PTR<const char>(-EINVAL);
	str = bitmap_getnum(str + 1, &r->off, lastbit);
	if (IS_ERR(str))
		return str;
	if (*str != '/')
		return ERR_PTR<const char>(-EINVAL);
	return bitmap_getnum(str + 1, &r->group_len, lastbit);

no_pattern:
	r->off = r->end + 1;
	r->group_len = r->end + 1;
	return end_of_str(*str) ? nullptr : str;
}

int bitmap_check_region(const list_region* r)
{
	if (r->start > r->end || r->group_len == 0 || r->off > r->group_len)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void bitmap_set_region(const list_region* r, unsigned long* bitmap)
{
	for (unsigned long start = r->start; start <= r->end; start += r->group_len)
		bitmap_set(bitmap, static_cast<unsigned int>(start),
			   static_cast<unsigned int>(min<unsigned long>(r->end - start + 1, r->off)));
}

} // namespace

int bitmap_parse(const char* buf, unsigned int buflen, unsigned long* maskp, int nmaskbits)
{
	const char* nl = strnchr(buf, buflen, '\n');
	long end = (nl ? nl - buf : static_cast<long>(strnlen(buf, buflen))) - 1;
	unsigned int chunks = BITS_TO_U32(nmaskbits);
	unsigned int k = 0;

	for (;;) {
		while (end >= 0 && is_delimiter(buf[end]))
			end--;
		if (end < 0)
			break;
		if (k == chunks)
			return -EOVERFLOW;
		u32 chunk;
		end = get_x32_reverse(buf, end, &chunk);
		if (end < -1)
			return static_cast<int>(end);
		set_chunk(maskp, k++, chunk);
	}

	// A short text means leading zero chunks; chunks beyond the map must
	// not carry bits.
	unsigned int unset_bit = k * 32;
	if (unset_bit < static_cast<unsigned int>(nmaskbits)) {
		bitmap_clear(maskp, unset_bit, nmaskbits - unset_bit);
		return 0;
	}
	if (find_next_bit(maskp, unset_bit, nmaskbits) != unset_bit)
		return -EOVERFLOW;
	return 0;
}

int bitmap_parselist(const char* buf, unsigned long* maskp, int nmaskbits)
{
	list_region r;
	r.nbits = static_cast<unsigned int>(nmaskbits);
	bitmap_zero(maskp, r.nbits);

	while (buf) {
		buf = bitmap_find_region(buf);
		if (!buf)
			return 0;
		buf = bitmap_parse_region(buf, &r);
		if (IS_ERR(buf))
			return static_cast<int>(PTR_ERR(buf));
		int ret = bitmap_check_region(&r);
		if (ret)
			return ret;
		bitmap_set_region(&r, maskp);
	}
	return 0;
}

int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* maskp, int nmaskbits)
{
	size_t len = page_size - (reinterpret_cast<uintptr_t>(buf) & (page_size - 1));
	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp) : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

namespace {

// Copies the part [off, off + count) of the text, NUL included, into buf.
int bitmap_print_to_buf(bool list, char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
	const char* fmt = list ? "%*pbl\n" : "%*pb\n";
	char* data = kasprintf(GFP_KERNEL, fmt, nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	size_t size = strlen(data) + 1;
	int copied = 0;
	if (off >= 0 && static_cast<size_t>(off) < size) {
		copied = static_cast<int>(min(count, size - static_cast<size_t>(off)));
		memcpy(buf, data + off, copied);
	}
	kfree(data);
	return copied;
}

} // namespace

int bitmap_print_bitmask_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char* buf, const unsigned long* maskp, int nmaskbits, loff_t off, size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

} // namespace tarvo
