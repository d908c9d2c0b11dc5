// 128-bit identifiers: UUIDs (big-endian fields) and GUIDs (the first three
// fields little-endian). Text form: 8-4-4-4-12 hexadecimal digits.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr size_t UUID_SIZE = 16;
constexpr size_t UUID_STRING_LEN = 36;

struct uuid_t {
	u8 b[UUID_SIZE];
};

struct guid_t {
	u8 b[UUID_SIZE];
};

// Random identifiers: version 4 and the standard variant.
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
inline void uuid_gen(uuid_t* u) { generate_random_uuid(u->b); }
inline void guid_gen(guid_t* g) { generate_random_guid(g->b); }

// True when the first 36 characters have the text form.
bool uuid_is_valid(const char* uuid);
[[nodiscard]] int uuid_parse(const char* uuid, uuid_t* u);
[[nodiscard]] int guid_parse(const char* uuid, guid_t* u);

} // namespace tarvo
