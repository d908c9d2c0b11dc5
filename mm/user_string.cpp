// User strings copied into the kernel. The copy reads no further than the
// string needs: a word at a time while a word stays within one page (the
// page already touched by its first byte), a byte at a time across a page
// end, so a string that ends just before an unreadable page is still found
// and no page past the terminator is ever touched.
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {

constexpr u64 BYTE_ONES = 0x0101010101010101UL;
constexpr u64 BYTE_HIGHS = 0x8080808080808080UL;
constexpr unsigned long STRING_PAGE_BYTES = 4096;

// Non-zero when w holds a zero byte; its lowest set bit lies in the first.
[[nodiscard]] constexpr u64 zero_byte_marks(u64 w) { return (w - BYTE_ONES) & ~w & BYTE_HIGHS; }

[[nodiscard]] constexpr bool word_within_page(unsigned long addr)
{
	return (addr & (STRING_PAGE_BYTES - 1)) <= STRING_PAGE_BYTES - sizeof(u64);
}

// The copy itself, inside an open user-access window, over count bytes
// that all lie below the user limit.
long copy_string_in_window(char* dst, const char* src, long count)
{
	const unsigned long base = reinterpret_cast<unsigned long>(src);
	long done = 0;
	while (done < count) {
		u64 w;
		if (count - done >= static_cast<long>(sizeof(w)) && word_within_page(base + done) &&
		    !unsafe_get_user(&w, src + done)) {
			const u64 marks = zero_byte_marks(w);
			if (!marks) {
				__builtin_memcpy(dst + done, &w, sizeof(w));
				done += sizeof(w);
				continue;
			}
			// The bytes from the terminator on are stored cleared.
			const unsigned int nul = static_cast<unsigned int>(__builtin_ctzll(marks)) / 8;
			w &= (1UL << (8 * nul)) - 1;
			__builtin_memcpy(dst + done, &w, sizeof(w));
			return done + nul;
		}
		// The last few bytes, a word across a page end, or a word
		// whose read faulted: one byte decides.
		u8 b;
		if (unsafe_get_user(&b, src + done))
			return -EFAULT;
		dst[done] = static_cast<char>(b);
		if (!b)
			return done;
		done++;
	}
	return count;
}

} // namespace

long strncpy_from_user(char* dst, const char* src, long count)
{
	if (count <= 0)
		return 0;
	const unsigned long at = reinterpret_cast<unsigned long>(src);
	if (at >= TASK_SIZE_MAX)
		return -EFAULT;
	// Past the user limit nothing may be read: a string still going
	// there is a fault.
	const long below_limit = static_cast<long>(TASK_SIZE_MAX - at);
	const long reachable = count < below_limit ? count : below_limit;
	user_access_begin_smap();
	const long len = copy_string_in_window(dst, src, reachable);
	user_access_end_smap();
	if (len == reachable && reachable < count)
		return -EFAULT;
	return len;
}

} // namespace tarvo
