// Hashing of path components. A component's hash is salted with the
// address of its parent dentry, so equal names under different directories
// land in different hash chains.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// A hash in the low 32 bits and a length in the high 32 bits.
using hash_length = u64;

[[nodiscard]] constexpr u32 hashlen_hash(hash_length hl) { return static_cast<u32>(hl); }
[[nodiscard]] constexpr u32 hashlen_len(hash_length hl) { return static_cast<u32>(hl >> 32); }
[[nodiscard]] constexpr hash_length hashlen_create(u32 hash, u32 len)
{
	return (static_cast<u64>(len) << 32) | hash;
}

// The hash of len bytes of chars.
[[nodiscard]] u32 full_name_hash(const void* salt, const char* chars, unsigned int len);
// Hash and length of a NUL-terminated string.
[[nodiscard]] hash_length hashlen_string(const void* salt, const char* string);
// Hash and length of the component at the start of name, which ends at the
// first '/' or NUL.
[[nodiscard]] hash_length hash_name_component(const void* salt, const char* name);

} // namespace tarvo
