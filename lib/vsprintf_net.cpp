// Network addresses: %pM/%pm (MAC), %pI4/%pi4, %pI6/%pi6/%pI6c and the
// socket-address forms %pIS/%piS.
#include <tarvo/string.h>

#include "vsprintf_forms.h"

namespace tarvo {

namespace {

constexpr u16 AF_INET = 2;
constexpr u16 AF_INET6 = 10;

// Socket addresses as stored: family in host order, port, flow
// information and addresses in network order, scope in host order.
struct sockaddr_in_view {
	u16 family;
	be16 port;
	u8 addr[4];
};

struct sockaddr_in6_view {
	u16 family;
	be16 port;
	be32 flowinfo;
	u8 addr[16];
	u32 scope_id;
};

inline u16 from_be16(be16 v) { return __builtin_bswap16(v); }
inline u32 from_be32(be32 v) { return __builtin_bswap32(v); }

char* mac_text(char* p, const u8* addr, const char* fmt)
{
	char separator = fmt[0] == 'M' ? (fmt[1] == 'F' ? '-' : ':') : 0;
	bool reversed = fmt[1] == 'R';
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (separator && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return p;
}

char* ip4_text(char* p, const u8* addr, bool leading_zeros, char order)
{
	bool reversed = order == 'h' || order == 'l';
	for (int i = 0; i < 4; i++) {
		u8 byte = addr[reversed ? 3 - i : i];
		char digits[3];
		int n = emit_digits_reversed(digits, byte, 10, false);
		if (leading_zeros) {
			for (int z = n; z < 3; z++)
				*p++ = '0';
		}
		while (--n >= 0)
			*p++ = digits[n];
		if (i != 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

inline u16 ip6_group(const u8* addr, int i) { return static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]); }

char* ip6_full_text(char* p, const u8* addr, bool separated)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (separated && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char* hex_group(char* p, u16 word)
{
	char digits[4];
	int n = emit_digits_reversed(digits, word, 16, true);
	while (--n >= 0)
		*p++ = digits[n];
	return p;
}

// The shortened form: the longest run of zero groups (two or more, the
// first on a tie) becomes "::"; mapped and ISATAP addresses end in dotted
// decimal.
char* ip6_compressed_text(char* p, const u8* addr)
{
	static constexpr u8 zero8[8] = {};
	bool mapped = !memcmp(addr, zero8, 8) && addr[8] == 0 && addr[9] == 0 && addr[10] == 0xff &&
		      addr[11] == 0xff;
	bool isatap = (addr[8] == 0 || addr[8] == 2) && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	bool use_ipv4 = mapped || isatap;
	int range = use_ipv4 ? 6 : 8;

	int zero_run[8] = {};
	for (int i = 0; i < range; i++) {
		for (int j = i; j < range && ip6_group(addr, j) == 0; j++)
			zero_run[i]++;
	}
	int longest = 1, colon_pos = -1;
	for (int i = 0; i < range; i++) {
		if (zero_run[i] > longest) {
			longest = zero_run[i];
			colon_pos = i;
		}
	}

	bool need_colon = false;
	for (int i = 0; i < range; i++) {
		if (i == colon_pos) {
			if (need_colon || i == 0)
				*p++ = ':';
			*p++ = ':';
			need_colon = false;
			i += longest - 1;
			continue;
		}
		if (need_colon)
			*p++ = ':';
		p = hex_group(p, ip6_group(addr, i));
		need_colon = true;
	}
	if (use_ipv4) {
		if (need_colon)
			*p++ = ':';
		p = ip4_text(p, addr + 12, false, 'n');
	}
	*p = '\0';
	return p;
}

char* ip6_text(char* p, const u8* addr, const char* fmt, bool compressed)
{
	if (fmt[0] == 'I' && compressed)
		return ip6_compressed_text(p, addr);
	return ip6_full_text(p, addr, fmt[0] == 'I');
}

constexpr size_t IP_TEXT_MAX = sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]:65535/268435455%4294967295");

char* socket_address(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt)
{
	u16 family;
	__builtin_memcpy(&family, ptr, sizeof(family));
	char text[IP_TEXT_MAX + 16];
	char* p = text;
	bool port = false, flow = false, scope = false, compressed = false;
	char order = 'n';
	for (const char* o = fmt + 2; *o && (*o == 'p' || *o == 'f' || *o == 's' || *o == 'c' || *o == 'h' ||
					     *o == 'l' || *o == 'n' || *o == 'b');
	     o++) {
		switch (*o) {
		case 'p':
			port = true;
			break;
		case 'f':
			flow = true;
			break;
		case 's':
			scope = true;
			break;
		case 'c':
			compressed = true;
			break;
		default:
			order = *o;
			break;
		}
	}

	if (family == AF_INET) {
		sockaddr_in_view sa;
		__builtin_memcpy(&sa, ptr, sizeof(sa));
		p = ip4_text(p, sa.addr, fmt[0] == 'i', order);
		if (port) {
			*p++ = ':';
			p = put_decimal(p, from_be16(sa.port));
		}
	} else if (family == AF_INET6) {
		sockaddr_in6_view sa;
		__builtin_memcpy(&sa, ptr, sizeof(sa));
		bool wrapped = port || flow || scope;
		if (wrapped)
			*p++ = '[';
		p = ip6_text(p, sa.addr, fmt, compressed);
		if (wrapped)
			*p++ = ']';
		if (port) {
			*p++ = ':';
			p = put_decimal(p, from_be16(sa.port));
		}
		if (flow) {
			*p++ = '/';
			p = put_decimal(p, from_be32(sa.flowinfo) & 0x0fffffff);
		}
		if (scope) {
			*p++ = '%';
			p = put_decimal(p, sa.scope_id);
		}
	} else {
		return emit_error_marker(buf, end, "(einval)", spec);
	}
	*p = '\0';
	return emit_text_unchecked(buf, end, text, spec);
}

} // namespace

char* emit_mac_address(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt)
{
	if (check_pointer_arg(&buf, end, addr, spec))
		return buf;
	char text[sizeof("xx:xx:xx:xx:xx:xx")];
	mac_text(text, addr, fmt);
	return emit_text_unchecked(buf, end, text, spec);
}

char* emit_ip_address(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt)
{
	char text[IP_TEXT_MAX];
	switch (fmt[1]) {
	case '6':
		if (check_pointer_arg(&buf, end, ptr, spec))
			return buf;
		ip6_text(text, static_cast<const u8*>(ptr), fmt, fmt[2] == 'c');
		return emit_text_unchecked(buf, end, text, spec);
	case '4':
		if (check_pointer_arg(&buf, end, ptr, spec))
			return buf;
		ip4_text(text, static_cast<const u8*>(ptr), fmt[0] == 'i', fmt[2]);
		return emit_text_unchecked(buf, end, text, spec);
	case 'S':
		if (check_pointer_arg(&buf, end, ptr, spec))
			return buf;
		return socket_address(buf, end, ptr, spec, fmt);
	default:
		return emit_error_marker(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
	}
}

} // namespace tarvo
