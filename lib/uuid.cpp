// Random identifiers and the text form of UUIDs and GUIDs.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/hexdump.h>
#include <tarvo/uuid.h>

#include <tarvo/bug.h>
#include <tarvo/random.h>

namespace tarvo {

namespace {

// Text offset of each byte value, and the byte each lands in.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

void random_with_version(unsigned char b[16], int version_byte)
{
	get_random_bytes(b, 16);
	b[version_byte] = (b[version_byte] & 0x0f) | 0x40; // version 4
	b[8] = (b[8] & 0x3f) | 0x80;                      // standard variant
}

int parse_into(const char* text, u8 out[16], const u8 index[16])
{
	if (!uuid_is_valid(text))
		return -EINVAL;
	for (int i = 0; i < 16; i++) {
		int hi = hex_to_bin(static_cast<unsigned char>(text[si[i]]));
		int lo = hex_to_bin(static_cast<unsigned char>(text[si[i] + 1]));
		out[index[i]] = static_cast<u8>((hi << 4) | lo);
	}
	return 0;
}

} // namespace

void generate_random_uuid(unsigned char uuid[16])
{
	random_with_version(uuid, 6);
}

void generate_random_guid(unsigned char guid[16])
{
	random_with_version(guid, 7);
}

bool uuid_is_valid(const char* uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

int uuid_parse(const char* uuid, uuid_t* u)
{
	return parse_into(uuid, u->b, uuid_index);
}

int guid_parse(const char* uuid, guid_t* u)
{
	return parse_into(uuid, u->b, guid_index);
}

} // namespace tarvo
