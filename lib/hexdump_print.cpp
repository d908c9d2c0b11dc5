// Hex dumps into the kernel log, one record per row.
#include <tarvo/hexdump.h>
#include <tarvo/printk.h>

namespace tarvo {

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
		    const void* buf, size_t len, bool ascii)
{
	for_each_hex_dump_row(buf, len, rowsize, groupsize, ascii, [&](size_t offset, const u8* row, const char* line) {
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			_printk("%s%s%p: %s\n", level, prefix_str, row, line);
			break;
		case DUMP_PREFIX_OFFSET:
			_printk("%s%s%.8zx: %s\n", level, prefix_str, offset, line);
			break;
		default:
			_printk("%s%s%s\n", level, prefix_str, line);
			break;
		}
		return 0;
	});
}

} // namespace tarvo
