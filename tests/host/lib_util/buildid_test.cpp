// Build IDs from notes: hand-made note lists and this test program's own
// note, checked against readelf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tarvo/buildid.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

void put32(std::vector<unsigned char>& v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

void add_note(std::vector<unsigned char>& v, uint32_t type, const std::string& name, size_t desc_len,
	      unsigned char fill)
{
	put32(v, static_cast<uint32_t>(name.size() + 1));
	put32(v, static_cast<uint32_t>(desc_len));
	put32(v, type);
	v.insert(v.end(), name.begin(), name.end());
	v.push_back(0);
	while (v.size() % 4)
		v.push_back(0);
	for (size_t i = 0; i < desc_len; i++)
		v.push_back(static_cast<unsigned char>(fill + i));
	while (v.size() % 4)
		v.push_back(0);
}

TEST(BuildId, FromNotes)
{
	unsigned char id[BUILD_ID_SIZE_MAX];

	std::vector<unsigned char> notes;
	add_note(notes, 1, "GNU", 16, 0x10); // ABI tag: another type
	add_note(notes, 3, "GNU", 20, 0xa0);
	ASSERT_EQ(buildid_from_notes(notes.data(), id, static_cast<u32>(notes.size())), 0);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(id[i], 0xa0 + i);

	// A 21-byte descriptor is skipped; a shorter one is zero-padded.
	notes.clear();
	add_note(notes, 3, "GNU", 21, 0x00);
	add_note(notes, 3, "GNU", 8, 0x40);
	std::memset(id, 0xff, sizeof(id));
	ASSERT_EQ(buildid_from_notes(notes.data(), id, static_cast<u32>(notes.size())), 0);
	EXPECT_EQ(id[7], 0x47);
	EXPECT_EQ(id[8], 0);
	EXPECT_EQ(id[19], 0);

	// Another owner's note of type 3 is not a build ID.
	notes.clear();
	add_note(notes, 3, "Xen", 20, 0x00);
	EXPECT_EQ(buildid_from_notes(notes.data(), id, static_cast<u32>(notes.size())), -EINVAL);

	// Sizes that run past the notes fail.
	notes.clear();
	add_note(notes, 3, "GNU", 20, 0x00);
	EXPECT_EQ(buildid_from_notes(notes.data(), id, static_cast<u32>(notes.size() - 4)), -EINVAL);
	std::vector<unsigned char> huge;
	put32(huge, 4);
	put32(huge, 0xfffffff0u);
	put32(huge, 3);
	huge.insert(huge.end(), {'G', 'N', 'U', 0, 1, 2, 3, 4});
	EXPECT_EQ(buildid_from_notes(huge.data(), id, static_cast<u32>(huge.size())), -EINVAL);
	EXPECT_EQ(buildid_from_notes(nullptr, id, 0), -EINVAL);
}

std::string run(const std::string& cmd)
{
	std::string out;
	FILE* f = popen(cmd.c_str(), "r");
	if (!f)
		return out;
	char buf[256];
	while (fgets(buf, sizeof(buf), f))
		out += buf;
	pclose(f);
	return out;
}

TEST(BuildId, OwnNoteMatchesReadelf)
{
	std::string self = run("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
	while (!self.empty() && self.back() == '\n')
		self.pop_back();
	std::string readelf = run("readelf -n '" + self + "' 2>/dev/null");
	size_t at = readelf.find("Build ID: ");
	if (at == std::string::npos)
		GTEST_SKIP() << "this program carries no build ID";
	std::string want = readelf.substr(at + 10, readelf.find('\n', at) - at - 10);

	std::string blob = "/tmp/buildid-note-" + std::to_string(getpid());
	run("objcopy -O binary --only-section=.note.gnu.build-id '" + self + "' " + blob);
	FILE* f = fopen(blob.c_str(), "rb");
	ASSERT_NE(f, nullptr);
	unsigned char notes[256];
	size_t n = fread(notes, 1, sizeof(notes), f);
	fclose(f);
	remove(blob.c_str());

	unsigned char id[BUILD_ID_SIZE_MAX];
	ASSERT_EQ(buildid_from_notes(notes, id, static_cast<u32>(n)), 0);
	std::string got;
	char hex[3];
	for (size_t i = 0; i < want.size() / 2; i++) {
		snprintf(hex, sizeof(hex), "%02x", id[i]);
		got += hex;
	}
	EXPECT_EQ(got, want);
}

} // namespace
