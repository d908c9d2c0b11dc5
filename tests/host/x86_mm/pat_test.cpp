// The page-attribute table and the memory-type records: table rebuilds
// from the three PAT values, and the conflict rules of the interval tree.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <asm/cpufeature.h>
#include <asm/memtype.h>
#include <asm/pat.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include "log_capture.h"
#include "tarvo_host.h"

namespace tarvo {
namespace {

std::string rebuild(u64 pat)
{
	LogCapture log;
	pat_tables_rebuild(pat);
	return log.text();
}

struct pat_row {
	u64 value;
	const char* line;
	pteval_t bits[6]; // WB WC UC- UC WT WP
	bool wp;
};

TEST(PatTable, RebuildFromValue)
{
	const pat_row rows[] = {
		{ PAT_VALUE_DEFAULT, "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WP  UC- WT  \n",
		  { 0, 0x08, 0x10, 0x18, 0x98, 0x88 }, true },
		{ PAT_VALUE_OLD_INTEL, "x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WC  UC- UC  \n",
		  { 0, 0x08, 0x10, 0x18, 0x10, 0x10 }, false },
		// PAT off: WC, WT and WP fall back to what the slots offer.
		{ PAT_VALUE_OFF, "x86/PAT: Configuration [0-7]: WB  WT  UC- UC  WB  WT  UC- UC  \n",
		  { 0, 0x10, 0x10, 0x18, 0x08, 0x10 }, false },
	};
	const page_cache_mode modes[] = { _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS,
					  _PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WP };
	for (const pat_row& r : rows) {
		// Start from the other tables' state each time.
		for (auto& b : cachemode_to_bits)
			b = 0x10;
		cachemode_to_bits[_PAGE_CACHE_MODE_WB] = 0;
		std::string out = rebuild(r.value);
		EXPECT_NE(out.find(r.line), std::string::npos) << out;
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(cachemode2protval(modes[i]), r.bits[i]) << std::hex << r.value << " mode " << i;
		EXPECT_EQ(pat_offers_wp(), r.wp);
		EXPECT_EQ(cache_bits_to_mode(0), _PAGE_CACHE_MODE_WB);
		EXPECT_EQ(cache_bits_to_mode(0x18), _PAGE_CACHE_MODE_UC);
	}
	rebuild(PAT_VALUE_DEFAULT);
	EXPECT_EQ(pgprot_writecombine(0x63), 0x6bu);
	EXPECT_EQ(pgprot_writethrough(0x63), 0xfbu);
}

TEST(PatTable, ValueByProcessor)
{
	EXPECT_EQ(pat_value_for_cpu(X86_VENDOR_INTEL, 6, 0x0d), PAT_VALUE_OLD_INTEL);
	EXPECT_EQ(pat_value_for_cpu(X86_VENDOR_INTEL, 6, 0x0e), PAT_VALUE_DEFAULT);
	EXPECT_EQ(pat_value_for_cpu(X86_VENDOR_INTEL, 15, 6), PAT_VALUE_OLD_INTEL);
	EXPECT_EQ(pat_value_for_cpu(X86_VENDOR_INTEL, 15, 7), PAT_VALUE_DEFAULT);
	EXPECT_EQ(pat_value_for_cpu(X86_VENDOR_AMD, 6, 1), PAT_VALUE_DEFAULT);
}

TEST(PatTable, ModeNames)
{
	EXPECT_STREQ(cattr_name(_PAGE_CACHE_MODE_UC_MINUS), "uncached-minus");
	EXPECT_STREQ(cattr_name(_PAGE_CACHE_MODE_WP), "write-protected");
	EXPECT_STREQ(cattr_name(static_cast<page_cache_mode>(7)), "broken");
}

// Records made, inserted and freed through the tree alone.
class MemtypeTree : public ::testing::Test {
protected:
	void TearDown() override
	{
		memtype m;
		while (memtype_tree_copy_nth(&m, 0))
			delete memtype_tree_erase(memtype_start(&m), m.end);
	}

	int reserve(u64 start, u64 end, page_cache_mode mode, page_cache_mode* got)
	{
		auto* m = new memtype{};
		m->node.start = start;
		m->end = end;
		m->type = mode;
		int err = memtype_tree_insert(m, got);
		if (err)
			delete m;
		return err;
	}

	std::vector<std::string> listed()
	{
		std::vector<std::string> out;
		memtype m;
		char buf[96];
		for (unsigned int n = 0; memtype_tree_copy_nth(&m, n); n++) {
			snprintf(buf, sizeof(buf), "%llx-%llx %s", static_cast<unsigned long long>(memtype_start(&m)),
				 static_cast<unsigned long long>(m.end), cattr_name(m.type));
			out.push_back(buf);
		}
		return out;
	}
};

TEST_F(MemtypeTree, SharedWriteCombiningAndConflicts)
{
	page_cache_mode got;
	ASSERT_EQ(reserve(0xfd000000, 0xfd100000, _PAGE_CACHE_MODE_WC, &got), 0);
	EXPECT_EQ(got, _PAGE_CACHE_MODE_WC);
	ASSERT_EQ(reserve(0xfd000000, 0xfd100000, _PAGE_CACHE_MODE_WC, &got), 0);
	// Overlapping UC- with an out pointer takes the existing mode.
	ASSERT_EQ(reserve(0xfd080000, 0xfd200000, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	EXPECT_EQ(got, _PAGE_CACHE_MODE_WC);
	// Without one it is refused, with the conflict line.
	std::string out;
	{
		LogCapture log;
		EXPECT_EQ(reserve(0xfd0ff000, 0xfd101000, _PAGE_CACHE_MODE_UC_MINUS, nullptr), -EBUSY);
		out = log.text();
	}
	EXPECT_NE(out.find("conflicting memory types fd0ff000-fd101000 uncached-minus<->write-combining"),
		  std::string::npos)
		<< out;
	// Records that disagree among themselves refuse any newcomer.
	ASSERT_EQ(reserve(0xfe000000, 0xfe001000, _PAGE_CACHE_MODE_UC, &got), 0);
	{
		LogCapture log;
		EXPECT_EQ(reserve(0xfd000000, 0xff000000, _PAGE_CACHE_MODE_WC, &got), -EBUSY);
		out = log.text();
	}
	EXPECT_NE(out.find("write-combining<->uncached"), std::string::npos) << out;
	EXPECT_EQ(listed(), (std::vector<std::string>{ "fd000000-fd100000 write-combining",
							"fd000000-fd100000 write-combining",
							"fd080000-fd200000 write-combining", "fe000000-fe001000 uncached" }));
	page_cache_mode mode;
	EXPECT_TRUE(memtype_tree_mode(0xfe000000, 0xfe001000, &mode));
	EXPECT_EQ(mode, _PAGE_CACHE_MODE_UC);
	EXPECT_FALSE(memtype_tree_mode(0xfe001000, 0xfe002000, &mode));
}

TEST_F(MemtypeTree, EraseExactShortenOrMiss)
{
	ASSERT_EQ(reserve(0x10000000, 0x10004000, _PAGE_CACHE_MODE_UC_MINUS, nullptr), 0);
	ASSERT_EQ(reserve(0x20000000, 0x20004000, _PAGE_CACHE_MODE_UC_MINUS, nullptr), 0);
	// Freeing the tail [a, b) of [x, b) shortens the record to [x, a).
	EXPECT_EQ(memtype_tree_erase(0x10002000, 0x10004000), nullptr);
	EXPECT_EQ(listed(), (std::vector<std::string>{ "10000000-10002000 uncached-minus",
							"20000000-20004000 uncached-minus" }));
	EXPECT_EQ(PTR_ERR(memtype_tree_erase(0x10000000, 0x10001000)), -EINVAL);
	EXPECT_EQ(PTR_ERR(memtype_tree_erase(0x30000000, 0x30001000)), -EINVAL);
	memtype* m = memtype_tree_erase(0x20000000, 0x20004000);
	ASSERT_FALSE(IS_ERR(m));
	ASSERT_NE(m, nullptr);
	delete m;
	EXPECT_EQ(listed(), (std::vector<std::string>{ "10000000-10002000 uncached-minus" }));
}

} // namespace
} // namespace tarvo
