// A name as the dentry cache keeps and compares it: its hash and length
// (also handled together as one 64-bit word, hash in the low half) and
// the bytes, NUL-terminated.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct hashed_name {
	union {
		struct {
			u32 hash;
			u32 length;
		};
		u64 hash_length;
	};
	const char* chars;
};

constexpr u64 hashlen_create(u32 hash, u32 length) { return (u64(length) << 32) | hash; }
constexpr u32 hashlen_hash(u64 hashlen) { return u32(hashlen); }
constexpr u32 hashlen_len(u64 hashlen) { return u32(hashlen >> 32); }

#define HASHED_NAME_INIT(str, len) { { { 0, len } }, str }

// Constant names; their hash is not computed (0).
extern const hashed_name slash_name;
extern const hashed_name dotdot_name;
extern const hashed_name empty_name;

struct dentry;

// The hash of a name of `length` bytes looked up under `salt` (the parent
// dentry, or none): word at a time, the same function the path walk uses.
[[nodiscard]] u32 full_name_hash(const void* salt, const char* chars, unsigned int length);
// Hash and length of a NUL-terminated component, as one 64-bit word.
[[nodiscard]] u64 hashlen_string(const void* salt, const char* chars);

} // namespace tarvo
