// The decisions of memory encryption that need no hardware: the bounce
// pool's size and the report text.
#include <asm/mem_encrypt.h>
#include <tarvo/seq_buf.h>

namespace tarvo {

u64 encryption_bounce_size(u64 total)
{
	constexpr u64 MIN = 64ULL << 20, MAX = 1ULL << 30;
	if (total * 6 > (100ULL << 30) - 1)
		return MAX;
	u64 size = total * 6 / 100;
	return size < MIN ? MIN : size;
}

void encryption_report_text(seq_buf* s, const cc_platform_state& cc)
{
	seq_buf_printf(s, "Memory Encryption Features active: ");
	switch (cc.vendor) {
	case CC_VENDOR_INTEL:
		seq_buf_printf(s, "Intel TDX\n");
		return;
	case CC_VENDOR_AMD:
		seq_buf_printf(s, "AMD");
		if (cc.attrs & CC_ATTR_HOST_MEM_ENCRYPT) {
			seq_buf_printf(s, " SME\n");
			return;
		}
		if (cc.attrs & CC_ATTR_GUEST_MEM_ENCRYPT)
			seq_buf_printf(s, " SEV");
		if (cc.attrs & CC_ATTR_GUEST_STATE_ENCRYPT)
			seq_buf_printf(s, " SEV-ES");
		if (cc.attrs & CC_ATTR_GUEST_SEV_SNP)
			seq_buf_printf(s, " SEV-SNP");
		seq_buf_printf(s, "\n");
		return;
	default:
		seq_buf_printf(s, "Unknown\n");
	}
}

} // namespace tarvo
