// The newc unpacker against archives made by cpio (plain, compressed,
// concatenated) and hand-built damaged ones, unpacked into a scratch
// directory and compared with the tree they came from.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tarvo/initramfs.h>
#include <unistd.h>

#include "dir_ops.h"
#include "tool_helpers.h"

using namespace initramfs_test;

namespace {

void sh(const std::string& cmd)
{
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}


// Unpacks archive into a fresh directory; returns the error text.
struct Unpacked {
	ScratchDir dir;
	std::string error;
	std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }
};

void unpack_into(Unpacked& u, const Bytes& archive)
{
	DirTarget t{open(u.dir.path().c_str(), O_DIRECTORY | O_RDONLY)};
	const char* err = tarvo::unpack_archive(archive.data(), archive.size(), dir_ops, &t);
	close(t.root_fd);
	u.error = err ? err : "";
}

// Type, mode, owner, link count and link target of every entry, and the
// device numbers of device nodes.
std::string listing(const std::string& dir)
{
	Bytes out = run_filter("cd '" + dir + "' && find . -printf '%y %m %U:%G %n %l %p\\n' | LC_ALL=C sort && "
			       "find . -type c -exec stat -c '%n %t:%T' {} + | LC_ALL=C sort", {});
	return std::string(out.begin(), out.end());
}

// A tree with every member type the unpacker creates.
void build_tree(const std::string& d)
{
	sh("cd '" + d + "' && mkdir -p bin etc/deep/er dev && chmod 0750 etc/deep && "
	   "printf '#!/bin/sh\\necho hi\\n' > bin/script && chmod 0755 bin/script && : > etc/empty && "
	   "head -c 70001 /dev/urandom > etc/deep/er/blob && ln etc/deep/er/blob etc/hard1 && ln etc/hard1 bin/hard2 && "
	   "ln -s ../etc/empty bin/link && ln -s /nowhere/at/all dangling && mkfifo dev/fifo && "
	   "mknod dev/console c 5 1 && chown 12:34 etc/empty && chmod 4711 bin/script");
}

Bytes pack(const std::string& src, const std::string& format = "newc")
{
	return run_filter("cd '" + src + "' && find . | LC_ALL=C sort | cpio -o -H " + format + " --quiet", {});
}

TEST(UnpackTree, ArchivesMadeByCpioReproduceTheTree)
{
	ScratchDir src;
	build_tree(src.path());
	Bytes plain = pack(src.path());
	Bytes with_crc = pack(src.path(), "crc");
	struct Row {
		const char* name;
		Bytes archive;
	} rows[] = {
		{"plain", plain},
		{"checksummed", with_crc},
		{"gzip", run_filter("gzip -c", plain)},
		{"bzip2", run_filter("bzip2 -c", plain)},
		{"xz", run_filter("xz -c --check=crc32", plain)},
	};
	const std::string want = listing(src.path());
	for (const Row& r : rows) {
		Unpacked u;
		unpack_into(u, r.archive);
		EXPECT_EQ(u.error, "") << r.name;
		EXPECT_EQ(listing(u.dir.path()), want) << r.name;
		EXPECT_EQ(std::system(("diff -r --no-dereference -x fifo -x console '" + src.path() + "' '" + u.dir.path() + "'").c_str()), 0)
			<< r.name;
		struct stat a, b;
		ASSERT_EQ(stat(u.path("etc/hard1").c_str(), &a), 0);
		ASSERT_EQ(stat(u.path("bin/hard2").c_str(), &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino) << r.name;
	}
}

// Archives one after another: plain, NUL padding, compressed.
TEST(UnpackTree, ConcatenatedArchivesWithPaddingAllUnpack)
{
	ScratchDir one, two;
	sh("cd '" + one.path() + "' && mkdir a && echo first > a/f");
	sh("cd '" + two.path() + "' && mkdir b && echo second > b/g");
	Bytes archive = pack(one.path());
	archive.insert(archive.end(), 16, 0);
	Bytes second = run_filter("gzip -c", pack(two.path()));
	archive.insert(archive.end(), second.begin(), second.end());
	archive.insert(archive.end(), 8, 0);
	Bytes third = run_filter("bzip2 -c", pack(two.path()));
	archive.insert(archive.end(), third.begin(), third.end());
	Unpacked u;
	unpack_into(u, archive);
	EXPECT_EQ(u.error, "");
	EXPECT_EQ(read_file(u.path("a/f")), (Bytes{'f', 'i', 'r', 's', 't', '\n'}));
	EXPECT_EQ(read_file(u.path("b/g")), (Bytes{'s', 'e', 'c', 'o', 'n', 'd', '\n'}));
}

// Hand-built members.
struct Member {
	std::string name;
	uint32_t mode;
	std::string data;
	uint32_t ino = 1;
	uint32_t nlink = 1;
	bool checksummed = false;
	int checksum_delta = 0;
	bool no_nul = false;
};

void put_padded(Bytes& out, const std::string& s)
{
	out.insert(out.end(), s.begin(), s.end());
	while (out.size() % 4)
		out.push_back(0);
}

Bytes newc(const std::vector<Member>& members, bool trailer = true)
{
	Bytes out;
	std::vector<Member> all = members;
	if (trailer)
		all.push_back({"TRAILER!!!", 0, ""});
	for (const Member& m : all) {
		uint32_t sum = 0;
		for (unsigned char c : m.data)
			sum += c;
		char hdr[111];
		size_t namesize = m.name.size() + (m.no_nul ? 0 : 1);
		snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			 m.checksummed ? "070702" : "070701", m.ino, m.mode, 0u, 0u, m.nlink, 0u,
			 static_cast<unsigned>(m.data.size()), 0u, 0u, 0u, 0u, static_cast<unsigned>(namesize),
			 m.checksummed ? sum + m.checksum_delta : 0u);
		std::string head(hdr, 110);
		head += m.name;
		if (!m.no_nul)
			head.push_back('\0');
		put_padded(out, head);
		put_padded(out, m.data);
	}
	return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes& p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

constexpr uint32_t REG = 0100644, DIR = 040755, LNK = 0120777;

TEST(UnpackMessages, EachDamageGivesItsFirstMessage)
{
	ScratchDir src;
	sh("cd '" + src.path() + "' && echo data > f");
	Bytes good = newc({{"kept", REG, "kept data"}});
	Bytes truncated = newc({{"big", REG, std::string(5000, 'x')}});
	truncated.resize(3000);
	Bytes in_gzip_junk = run_filter("gzip -c", cat({good, text("junk")}));
	Bytes gzip_half = run_filter("gzip -c", Bytes(truncated.begin(), truncated.begin() + 2000));
	Bytes bad_trailer = run_filter("gzip -c", good);
	bad_trailer[bad_trailer.size() - 6] ^= 1;
	struct Row {
		const char* name;
		Bytes archive;
		const char* message;
	} rows[] = {
		{"odc", pack(src.path(), "odc"), "incorrect cpio method used: use -H newc option"},
		{"no_magic", text("0" + std::string(119, 'x')), "no cpio magic"},
		{"junk", cat({good, text("junk")}), "invalid magic at start of compressed archive"},
		{"lzma", run_filter("xz --format=lzma -c", good), "compression method lzma not configured"},
		{"zstd_magic", cat({good, Bytes{0x28, 0xb5, 0x2f, 0xfd}}), "compression method zstd not configured"},
		{"junk_in_gzip", in_gzip_junk, "junk within compressed archive"},
		{"gzip_ends_mid_member", gzip_half, "junk at the end of compressed archive"},
		{"gzip_crc", bad_trailer, "crc error"},
		{"truncated_plain", truncated, "malformed archive"},
		{"broken_padding", run_filter("gzip -c", cat({good, Bytes{0, 0, 0}, text("a")})), "broken padding"},
		{"bad_checksum", newc({{"c", REG, "abc", 1, 1, true, 1}}), "bad data checksum"},
		{"name_without_nul", newc({{"abc", REG, "", 1, 1, false, 0, true}}), "malformed archive"},
	};
	for (const Row& r : rows) {
		Unpacked u;
		unpack_into(u, r.archive);
		EXPECT_EQ(u.error, r.message) << r.name;
	}
}

// What was unpacked before a damage stays.
TEST(UnpackMessages, DamageKeepsWhatCameBefore)
{
	Bytes archive = cat({newc({{"first", REG, "one"}}), text("junk")});
	Unpacked u;
	unpack_into(u, archive);
	EXPECT_EQ(u.error, "invalid magic at start of compressed archive");
	EXPECT_EQ(read_file(u.path("first")), text("one"));

	// A wrong checksum still creates the file, and the unpack says so.
	Unpacked c;
	unpack_into(c, newc({{"c", REG, "abc", 1, 1, true, 1}, {"after", REG, "x"}}));
	EXPECT_EQ(c.error, "bad data checksum");
	EXPECT_EQ(read_file(c.path("c")), text("abc"));

	Unpacked ok;
	unpack_into(ok, newc({{"c", REG, "abc", 1, 1, true, 0}}));
	EXPECT_EQ(ok.error, "");
}

// Each damage in the middle of an archive: the first message, and every
// member unpacked before the damage kept whole.
TEST(UnpackMessages, DamageTableKeepsEverythingBefore)
{
	const std::vector<Member> before = {{"kept", REG, "kept data"}, {"d", DIR, ""}, {"d/f", REG, "in dir"}};
	const Bytes head = newc(before, false);
	std::vector<Member> with_later = before;
	with_later.push_back({"later", REG, "later data"});
	Bytes bad_magic = newc(with_later);
	bad_magic[head.size() + 5] = '9'; // "070709"
	Bytes cut_header = cat({head, newc({{"later", REG, "x"}}, false)});
	cut_header.resize(head.size() + 60);
	Bytes cut_data = cat({head, newc({{"big", REG, std::string(5000, 'x')}}, false)});
	cut_data.resize(head.size() + 3000);
	Bytes gz = run_filter("gzip -c", newc(before));
	Bytes gz_crc = gz, gz_isize = gz;
	gz_crc[gz.size() - 8] ^= 1;
	gz_isize[gz.size() - 4] ^= 1;
	std::vector<Member> with_noise = before;
	// Incompressible, so that the stream holds many chunks and the cut
	// falls well after the first.
	Bytes noise(300000);
	std::mt19937 gen(7);
	for (uint8_t& b : noise)
		b = static_cast<uint8_t>(gen());
	with_noise.push_back({"noise", REG, std::string(noise.begin(), noise.end())});
	Bytes xz_cut = run_filter("xz -c --check=crc32", newc(with_noise));
	xz_cut.resize(xz_cut.size() / 2);
	using Files = std::vector<std::pair<std::string, std::string>>;
	struct Row {
		const char* name;
		Bytes archive;
		const char* message;
		Files more; // kept beside the members before the damage
	} rows[] = {
		{"bad_magic_mid_archive", bad_magic, "no cpio magic", {}},
		{"truncated_header", cut_header, "malformed archive", {}},
		{"truncated_file_data", cut_data, "malformed archive", {}},
		{"gzip_bad_crc", gz_crc, "crc error", {}},
		{"gzip_bad_isize", gz_isize, "length error", {}},
		{"xz_truncated", xz_cut, "XZ-compressed data is truncated", {}},
		{"bad_newc_checksum", cat({head, newc({{"c", REG, "abc", 1, 1, true, 1}})}), "bad data checksum",
		 {{"c", "abc"}}},
		{"hard_link_to_earlier_file",
		 cat({head, newc({{"one", REG, "first", 7, 2}, {"two", REG, "second", 7, 2}})}), "",
		 {{"one", "second"}, {"two", "second"}}},
	};
	for (const Row& r : rows) {
		Unpacked u;
		unpack_into(u, r.archive);
		EXPECT_EQ(u.error, r.message) << r.name;
		Files want = {{"kept", "kept data"}, {"d/f", "in dir"}};
		want.insert(want.end(), r.more.begin(), r.more.end());
		for (const auto& [file, data] : want) {
			if (access(u.path(file).c_str(), F_OK) != 0)
				ADD_FAILURE() << r.name << ": " << file << " lost";
			else
				EXPECT_EQ(read_file(u.path(file)), text(data)) << r.name << ": " << file;
		}
		EXPECT_NE(access(u.path("later").c_str(), F_OK), 0) << r.name;
	}
	struct stat a, b;
	Unpacked u;
	unpack_into(u, rows[7].archive);
	ASSERT_EQ(stat(u.path("one").c_str(), &a), 0);
	ASSERT_EQ(stat(u.path("two").c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
	EXPECT_EQ(a.st_nlink, 2u);
}

TEST(UnpackMembers, HardLinksShareOneFileWrittenFromItsStart)
{
	Unpacked u;
	unpack_into(u, newc({{"one", REG, "first long content", 7, 2}, {"two", REG, "second", 7, 2}}));
	EXPECT_EQ(u.error, "");
	struct stat a, b;
	ASSERT_EQ(stat(u.path("one").c_str(), &a), 0);
	ASSERT_EQ(stat(u.path("two").c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino);
	EXPECT_EQ(read_file(u.path("one")), text("second"));

	// The table empties at each trailer: the same key in the next
	// archive is a new file.
	Unpacked v;
	unpack_into(v, cat({newc({{"x", REG, "1", 9, 2}}), newc({{"y", REG, "2", 9, 2}})}));
	ASSERT_EQ(stat(v.path("x").c_str(), &a), 0);
	ASSERT_EQ(stat(v.path("y").c_str(), &b), 0);
	EXPECT_NE(a.st_ino, b.st_ino);
}

TEST(UnpackMembers, EntryOfAnotherTypeIsReplaced)
{
	Unpacked u;
	unpack_into(u, cat({newc({{"dev", DIR, ""}, {"f", DIR, ""}}), newc({{"dev", REG, "now a file"}, {"f", LNK, "dev"}})}));
	EXPECT_EQ(u.error, "");
	EXPECT_EQ(read_file(u.path("dev")), text("now a file"));
	struct stat st;
	ASSERT_EQ(lstat(u.path("f").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Names may not leave the root: no "..", nothing through a symbolic
// link; the members after a refused one still unpack.
TEST(UnpackMembers, NamesOutsideTheRootAreRefused)
{
	ScratchDir outside;
	Unpacked u;
	std::string escape = outside.path() + "/escaped";
	unpack_into(u, newc({{"../escape", REG, "x"},
			     {"a/../../escape2", REG, "x"},
			     {"out", LNK, outside.path()},
			     {"out/escaped", REG, "x"},
			     {"/abs", REG, "rooted"},
			     {"after", REG, "y"}}));
	EXPECT_EQ(u.error, "");
	EXPECT_NE(access(escape.c_str(), F_OK), 0);
	EXPECT_NE(access((u.dir.path() + "/../escape").c_str(), F_OK), 0);
	EXPECT_EQ(read_file(u.path("abs")), text("rooted"));
	EXPECT_EQ(read_file(u.path("after")), text("y"));
}

// Over-long names and link targets are skipped silently.
TEST(UnpackMembers, OverlongNamesAndTargetsAreSkipped)
{
	Unpacked u;
	unpack_into(u, newc({{std::string(4097, 'n'), REG, "x"}, {"l", LNK, std::string(4097, 't')}, {"ok", REG, "z"}}));
	EXPECT_EQ(u.error, "");
	EXPECT_NE(access(u.path("l").c_str(), F_OK), 0);
	EXPECT_EQ(read_file(u.path("ok")), text("z"));
}

} // namespace
