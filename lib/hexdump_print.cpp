// Hex dumps into the kernel log, one record per row.
#include <tarvo/hexdump.h>
#include <tarvo/printk.h>

namespace tarvo {

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
		    const void* buf, size_t len, bool ascii)
{
	auto* ptr = static_cast<const u8*>(buf);
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += static_cast<size_t>(rowsize)) {
		size_t linelen = len - i < static_cast<size_t>(rowsize) ? len - i : static_cast<size_t>(rowsize);
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			_printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			_printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
			break;
		default:
			_printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

} // namespace tarvo
