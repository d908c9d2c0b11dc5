// Relocating a trampoline copy: segment fields get the address / 16,
// linear fields gain the address, and a bad table or address changes
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/realmode.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

struct Blob {
	std::vector<u8> bytes = std::vector<u8>(0x3000, 0xcc);
	u16 seg_at(size_t off) const
	{
		u16 v;
		memcpy(&v, &bytes[off], 2);
		return v;
	}
	u32 lin_at(size_t off) const
	{
		u32 v;
		memcpy(&v, &bytes[off], 4);
		return v;
	}
	void put_lin(size_t off, u32 v) { memcpy(&bytes[off], &v, 4); }
};

// Two segment fields, three linear fields (one of them a page-table
// entry's low word holding offset + flags).
const std::vector<u32> table = { 2, 0x1004, 0x1010, 3, 0x84, 0x1034, 0x2000 };

TEST(RealmodeReloc, FieldsGetTheAddress)
{
	Blob b;
	b.put_lin(0x84, 0x60);
	b.put_lin(0x1034, 0x103a);
	b.put_lin(0x2000, 0x3000 + 0x63);
	ASSERT_EQ(realmode_relocate(b.bytes.data(), b.bytes.size(), table.data(), table.size(), 0x9a000), 0);
	EXPECT_EQ(b.seg_at(0x1004), 0x9a00);
	EXPECT_EQ(b.seg_at(0x1010), 0x9a00);
	EXPECT_EQ(b.lin_at(0x84), 0x9a060u);
	EXPECT_EQ(b.lin_at(0x1034), 0x9b03au);
	EXPECT_EQ(b.lin_at(0x2000), 0x9d063u);
	// Bytes around the fields are untouched.
	EXPECT_EQ(b.bytes[0x1003], 0xcc);
	EXPECT_EQ(b.bytes[0x1006], 0xcc);
}

struct BadCase {
	const char* what;
	std::vector<u32> relocs;
	u32 phys;
};

TEST(RealmodeReloc, BadTablesAndAddressesChangeNothing)
{
	const BadCase cases[] = {
		{ "address at 1 MiB", table, 0x100000 },
		{ "address not on a paragraph", table, 0x9a008 },
		{ "segment field past the end", { 1, 0x2fff, 0 }, 0x9a000 },
		{ "linear field past the end", { 0, 1, 0x2ffd }, 0x9a000 },
		{ "segment count past the table", { 9, 0x10 }, 0x9a000 },
		{ "linear count past the table", { 0, 5, 0x10 }, 0x9a000 },
		{ "empty table", {}, 0x9a000 },
	};
	for (const BadCase& c : cases) {
		Blob b;
		std::vector<u8> before = b.bytes;
		EXPECT_EQ(realmode_relocate(b.bytes.data(), b.bytes.size(), c.relocs.data(), c.relocs.size(), c.phys),
			  -EINVAL)
			<< c.what;
		EXPECT_EQ(b.bytes, before) << c.what;
	}
}

} // namespace
