// Component hashing: eight bytes at a time, little-endian.
//
// The component's end is found first and only its own bytes are read, so
// no load reaches past the terminator (a name may end at the last byte of
// a page, or of its buffer).
#include <tarvo/name_hash.h>

namespace tarvo {

namespace {

constexpr u64 HASH_MUL = 0x61c8864680b583ebULL;

[[nodiscard]] constexpr u64 rol64(u64 v, unsigned int s) { return (v << s) | (v >> (64 - s)); }

// The first n (<= 8) bytes at p, little-endian, the rest zero.
[[nodiscard]] u64 load_partial(const char* p, unsigned int n)
{
	u64 v = 0;
	for (unsigned int i = 0; i < n; i++)
		v |= static_cast<u64>(static_cast<u8>(p[i])) << (8 * i);
	return v;
}

[[nodiscard]] u64 load_word(const char* p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v)); // the machine is little-endian
	return v;
}

} // namespace

u32 full_name_hash(const void* salt, const char* chars, unsigned int len)
{
	u64 x = 0;
	u64 y = reinterpret_cast<u64>(salt);
	for (; len >= 8; len -= 8, chars += 8) {
		x ^= load_word(chars);
		y ^= x;
		x = rol64(x, 12);
		x += y;
		y = rol64(y, 45);
		y *= 9;
	}
	x ^= load_partial(chars, len);
	return static_cast<u32>((((x * HASH_MUL) ^ y) * HASH_MUL) >> 32);
}

hash_length hashlen_string(const void* salt, const char* string)
{
	unsigned int len = 0;
	while (string[len])
		len++;
	return hashlen_create(full_name_hash(salt, string, len), len);
}

hash_length hash_name_component(const void* salt, const char* name)
{
	unsigned int len = 0;
	while (name[len] && name[len] != '/')
		len++;
	return hashlen_create(full_name_hash(salt, name, len), len);
}

} // namespace tarvo
