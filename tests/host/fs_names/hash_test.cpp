// Component hashing against values of an independent model of the mix,
// written in Python from the algorithm's description.
#include <gtest/gtest.h>

#include <string>

#include <tarvo/fs/hashed_name.h>

using namespace tarvo;

namespace {

struct hash_case {
	unsigned long salt;
	const char* name;
	u32 hash;
};

TEST(NameHash, MatchesTheModel)
{
	const hash_case cases[] = {
		{0, "", 0x0},
		{0, "a", 0x98d51a30},
		{0x1234, "init", 0x9a5cb5e6},
		{0xffff888000001000, "etc", 0x6d648fba},
		{0xffff888000001000, "abcdefgh", 0x7cffd657},	       // one whole word
		{0xffff888000001000, "abcdefghijklmnopq", 0x7bd37f26}, // two words and a byte
		{7, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0xb83cd4da},
	};
	for (const hash_case& c : cases) {
		const void* salt = reinterpret_cast<const void*>(c.salt);
		EXPECT_EQ(full_name_hash(salt, c.name, static_cast<unsigned int>(strlen(c.name))), c.hash) << c.name;
		u64 hl = hashlen_string(salt, c.name);
		EXPECT_EQ(hashlen_hash(hl), c.hash) << c.name;
		EXPECT_EQ(hashlen_len(hl), strlen(c.name)) << c.name;
	}
}

TEST(NameHash, SaltSeparatesDirectories)
{
	EXPECT_NE(full_name_hash(reinterpret_cast<const void*>(0x1000), "bin", 3),
		  full_name_hash(reinterpret_cast<const void*>(0x2000), "bin", 3));
}

} // namespace
