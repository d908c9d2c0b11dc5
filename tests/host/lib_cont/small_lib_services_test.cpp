// Logical I/O port ranges, disjoint sets and the cpio file search (against
// archives made by GNU cpio).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "warn_capture.h"

#include <tarvo/cpio_find.h>
#include <tarvo/errno.h>
#include <tarvo/logic_pio.h>
#include <tarvo/union_find.h>

using namespace tarvo;

namespace {

fwnode_handle* node(int n) { return reinterpret_cast<fwnode_handle*>(0x1000 + n * 16); }

logic_pio_hwaddr mmio(int n, resource_size_t hw, resource_size_t size)
{
	logic_pio_hwaddr r{};
	r.fwnode = node(n);
	r.hw_start = hw;
	r.size = size;
	r.flags = LOGIC_PIO_CPU_MMIO;
	return r;
}

// Builds a newc archive with GNU cpio from (name, contents) pairs; names
// ending in '/' are directories.
std::vector<char> make_archive(const std::vector<std::pair<std::string, std::string>>& files)
{
	char dir[] = "/tmp/cpiotestXXXXXX";
	EXPECT_NE(mkdtemp(dir), nullptr);
	std::string list;
	for (auto& [name, data] : files) {
		std::string path = std::string(dir) + "/" + name;
		if (name.back() == '/') {
			std::system(("mkdir -p " + path).c_str());
		} else {
			std::system(("mkdir -p $(dirname " + path + ")").c_str());
			std::ofstream(path) << data;
		}
		list += (name.back() == '/' ? name.substr(0, name.size() - 1) : name) + "\n";
	}
	std::string archive = std::string(dir) + ".cpio";
	std::string cmd = "cd " + std::string(dir) + " && printf '" + list + "' | cpio --quiet -o -H newc > " + archive;
	EXPECT_EQ(std::system(cmd.c_str()), 0);
	std::ifstream in(archive, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::system(("rm -rf " + std::string(dir) + " " + archive).c_str());
	return bytes;
}

} // namespace

TEST(LogicPio, PlacementAndTranslation)
{
	logic_pio_hwaddr a = mmio(1, 0x80000000, 0x1000), b = mmio(2, 0x90000000, 0x1000);
	ASSERT_EQ(logic_pio_add_range(&a), 0);
	ASSERT_EQ(logic_pio_add_range(&b), 0);
	EXPECT_EQ(a.io_start, 0u);
	EXPECT_EQ(b.io_start, 0x1000u);
	logic_pio_hwaddr dup = mmio(1, 0xa0000000, 0x10);
	EXPECT_EQ(logic_pio_add_range(&dup), -EEXIST);
	logic_pio_hwaddr overlap = mmio(3, 0x80000800, 0x10);
	EXPECT_EQ(logic_pio_add_range(&overlap), -EFAULT);
	logic_pio_hwaddr bad = mmio(4, 0, 0);
	EXPECT_EQ(logic_pio_add_range(&bad), -EINVAL);
	logic_pio_hwaddr indirect = mmio(5, 0, 0x10);
	indirect.flags = LOGIC_PIO_INDIRECT; // without access operations
	EXPECT_EQ(logic_pio_add_range(&indirect), -EINVAL);

	EXPECT_EQ(logic_pio_port_to_hw(0x1004), 0x90000004u);
	EXPECT_EQ(logic_pio_cpu_to_port(0x80000010), 0x10u);
	EXPECT_EQ(logic_pio_range_of_node(node(2)), &b);
	EXPECT_EQ(logic_pio_range_of_node(node(9)), nullptr);
	testing::internal::CaptureStderr();
	EXPECT_EQ(logic_pio_port_to_hw(0x5000), static_cast<resource_size_t>(-1));
	EXPECT_EQ(logic_pio_cpu_to_port(0x70000000), ~0UL);
	EXPECT_EQ(logic_pio_hw_to_port(node(1), 0x80000000, 4), ~0UL); // not indirect
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("LOGIC PIO: PIO entry token 0x5000 invalid\n"), std::string::npos);
	EXPECT_NE(err.find("LOGIC PIO: IO range not found or invalid\n"), std::string::npos);

	logic_pio_remove_range(&a);
	logic_pio_remove_range(&b);
	// A first range too big is cut to 64 KiB.
	logic_pio_hwaddr big = mmio(6, 0xb0000000, 0x20000);
	testing::internal::CaptureStderr();
	ASSERT_EQ(logic_pio_add_range(&big), 0);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("LOGIC PIO: Requested IO range too big, new size set to 64K\n"),
		  std::string::npos);
	EXPECT_EQ(big.size, 0x10000u);
	logic_pio_hwaddr more = mmio(7, 0xc0000000, 0x10);
	EXPECT_EQ(logic_pio_add_range(&more), -E2BIG);
	logic_pio_remove_range(&big);
}

TEST(UnionFind, MergeByRank)
{
	uf_node n[6];
	for (auto& x : n)
		uf_node_init(&x);
	union_find_merge(&n[0], &n[0]);
	EXPECT_EQ(n[0].rank, 0u);
	union_find_merge(&n[0], &n[1]);
	EXPECT_EQ(union_find_root(&n[1]), &n[0]);
	EXPECT_EQ(n[0].rank, 1u);
	union_find_merge(&n[2], &n[1]); // lower rank goes under
	EXPECT_EQ(union_find_root(&n[2]), &n[0]);
	union_find_merge(&n[3], &n[4]);
	union_find_merge(&n[4], &n[1]);
	EXPECT_EQ(union_find_root(&n[3]), union_find_root(&n[0]));
	EXPECT_NE(union_find_root(&n[5]), union_find_root(&n[0]));
}

TEST(CpioFind, FindsRegularFilesByPrefix)
{
	auto archive = make_archive({{"kernel/", ""},
				     {"kernel/x86/", ""},
				     {"kernel/x86/microcode/", ""},
				     {"kernel/x86/microcode/GenuineIntel.bin", "INTEL-UCODE"},
				     {"other.txt", "x"}});
	long next = 0;
	cpio_data cd = cpio_find_file("kernel/x86/microcode/", archive.data(), archive.size(), &next);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(static_cast<char*>(cd.data), cd.size), "INTEL-UCODE");
	// The rest of the name, cut to 17 characters.
	EXPECT_STREQ(cd.name, "GenuineIntel.bin");
	EXPECT_GT(next, 0);
	EXPECT_LE(static_cast<size_t>(next), archive.size());
	// A directory matching the prefix does not count.
	cd = cpio_find_file("kernel/x86", archive.data(), archive.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(cd.size, 11u);
	cd = cpio_find_file("nothere", archive.data(), archive.size(), nullptr);
	EXPECT_EQ(cd.data, nullptr);
}

TEST(CpioFind, LongNamesWarnAndBadMagicEnds)
{
	auto archive = make_archive({{"fw/a-very-long-firmware-name.bin", "DATA"}});
	WarnCapture w;
	cpio_data cd = cpio_find_file("fw/", archive.data(), archive.size(), nullptr);
	expect_warned(w, 1, "File fw/a-very-long-firmware-name.bin exceeding MAX_CPIO_FILE_NAME [18]\n");
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "a-very-long-firmw");

	auto broken = archive;
	broken[5] = '9'; // magic 070709
	EXPECT_EQ(cpio_find_file("fw/", broken.data(), broken.size(), nullptr).data, nullptr);
	// A size field pointing past the end ends the search.
	auto truncated = std::vector<char>(archive.begin(), archive.begin() + 120);
	EXPECT_EQ(cpio_find_file("fw/", truncated.data(), truncated.size(), nullptr).data, nullptr);
}
