// Memory-encryption decisions: the bounce pool's size and the report line
// of each platform.
#include <gtest/gtest.h>
#include <string>

#include <asm/mem_encrypt.h>
#include <tarvo/seq_buf.h>

namespace tarvo {
namespace {

TEST(MemEncrypt, BouncePoolSize)
{
	const struct {
		u64 total, size;
	} rows[] = {
		{ 256ULL << 20, 64ULL << 20 }, // 6 % is below the floor
		{ 1ULL << 30, 64ULL << 20 },   // 61 MiB
		{ 4ULL << 30, 257698037 },
		{ 16ULL << 30, (16ULL << 30) * 6 / 100 },
		{ (100ULL << 30) / 6, (100ULL << 30) / 6 * 6 / 100 }, // just below the clamp
		{ 20ULL << 30, 1ULL << 30 },
		{ 64ULL << 30, 1ULL << 30 },
	};
	for (const auto& r : rows)
		EXPECT_EQ(encryption_bounce_size(r.total), r.size) << r.total;
}

TEST(MemEncrypt, ReportByPlatform)
{
	const struct {
		cc_platform_state cc;
		const char* text;
	} rows[] = {
		{ { CC_VENDOR_INTEL, CC_ATTR_MEM_ENCRYPT | CC_ATTR_GUEST_MEM_ENCRYPT }, "Intel TDX\n" },
		{ { CC_VENDOR_AMD, CC_ATTR_MEM_ENCRYPT | CC_ATTR_HOST_MEM_ENCRYPT | CC_ATTR_GUEST_MEM_ENCRYPT }, "AMD SME\n" },
		{ { CC_VENDOR_AMD, CC_ATTR_GUEST_MEM_ENCRYPT | CC_ATTR_GUEST_STATE_ENCRYPT | CC_ATTR_GUEST_SEV_SNP },
		  "AMD SEV SEV-ES SEV-SNP\n" },
		{ { CC_VENDOR_AMD, CC_ATTR_GUEST_MEM_ENCRYPT }, "AMD SEV\n" },
		{ { CC_VENDOR_NONE, CC_ATTR_MEM_ENCRYPT }, "Unknown\n" },
	};
	for (const auto& r : rows) {
		char buf[96];
		seq_buf s;
		seq_buf_init(&s, buf, sizeof(buf));
		encryption_report_text(&s, r.cc);
		EXPECT_EQ(std::string(buf, s.length), std::string("Memory Encryption Features active: ") + r.text);
	}
}

} // namespace
} // namespace tarvo
