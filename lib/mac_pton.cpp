#include <tarvo/ctype.h>
#include <tarvo/hexdump.h>
#include <tarvo/hwaddr.h>
#include <tarvo/string.h>

namespace tarvo {

bool mac_pton(const char* s, u8* mac)
{
	if (strnlen(s, 3 * ETH_ALEN - 1) < 3 * ETH_ALEN - 1)
		return false;
	for (size_t i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (size_t i = 0; i < ETH_ALEN; i++)
		mac[i] = static_cast<u8>((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
	return true;
}

} // namespace tarvo
