// Name hashing for the dentry cache and the path walk: eight bytes at a
// time, salted with the parent dentry's address so that equal names in
// different directories land in different buckets.
#include <tarvo/fs/hashed_name.h>
#include <tarvo/string.h>

namespace tarvo {

const hashed_name slash_name = HASHED_NAME_INIT("/", 1);
const hashed_name dotdot_name = HASHED_NAME_INIT("..", 2);
const hashed_name empty_name = HASHED_NAME_INIT("", 0);

namespace {

constexpr u64 HASH_MUL = 0x61c8864680b583ebull;

inline u64 rol64(u64 v, unsigned int s) { return (v << s) | (v >> (64 - s)); }

struct name_mix {
	u64 x = 0;
	u64 y;

	void word(u64 a)
	{
		x ^= a;
		y ^= x;
		x = rol64(x, 12);
		x += y;
		y = rol64(y, 45);
		y *= 9;
	}
	u32 fold() const { return u32((((x * HASH_MUL) ^ y) * HASH_MUL) >> 32); }
};

// Little-endian load of n (< 8) bytes; the rest of the word is zero. Reads
// stop at the name's end, so no byte past it is ever touched.
inline u64 load_partial(const char* p, unsigned int n)
{
	u64 v = 0;
	for (unsigned int i = 0; i < n; i++)
		v |= u64(u8(p[i])) << (8 * i);
	return v;
}

inline u64 load_word(const char* p)
{
	u64 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

} // namespace

u32 full_name_hash(const void* salt, const char* chars, unsigned int length)
{
	name_mix m{ 0, u64(uintptr_t(salt)) };
	while (length >= 8) {
		m.word(load_word(chars));
		chars += 8;
		length -= 8;
	}
	if (length)
		m.x ^= load_partial(chars, length);
	return m.fold();
}

u64 hashlen_string(const void* salt, const char* chars)
{
	unsigned int length = unsigned(strlen(chars));
	return hashlen_create(full_name_hash(salt, chars, length), length);
}

} // namespace tarvo
