// ELF placement: a small fabricated kernel image, its segments moved into
// place, and every malformed header refused before a byte moves.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "../../../arch/x86/boot/compressed/elf_place.h"
#include "../../../arch/x86/boot/compressed/heap.h"

using namespace tarvo;
using namespace tarvo::boot;

namespace {

constexpr u64 BASE = 0x1000000;
constexpr u64 MB2 = 0x200000;

struct fake_kernel {
	elf64_ehdr ehdr{};
	std::vector<elf64_phdr> phdrs;
	std::vector<u8> image;

	explicit fake_kernel(size_t size) : image(size, 0)
	{
		std::memcpy(ehdr.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
		ehdr.e_type = 2;
		ehdr.e_machine = 0x3e;
		ehdr.e_entry = BASE + 0x40;
		ehdr.e_phoff = 64;
		ehdr.e_phentsize = sizeof(elf64_phdr);
	}

	void load(u64 offset, u64 paddr, u64 filesz, u64 memsz, u64 align = MB2, u32 type = PT_LOAD)
	{
		phdrs.push_back({type, 5, offset, paddr, paddr, filesz, memsz, align});
		for (u64 i = 0; i < filesz && offset + i < image.size(); i++)
			image[offset + i] = static_cast<u8>(phdrs.size() * 16 + (i % 13));
	}

	// The decompressed bytes as the decompressor sees them, in a window of needed bytes.
	std::vector<u8> window(u64 needed)
	{
		ehdr.e_phnum = static_cast<u16>(phdrs.size());
		std::memcpy(image.data(), &ehdr, sizeof(ehdr));
		const size_t bytes = phdrs.size() * sizeof(elf64_phdr);
		if (ehdr.e_phoff + bytes <= image.size())
			std::memcpy(image.data() + ehdr.e_phoff, phdrs.data(), bytes);
		std::vector<u8> w(std::max<u64>(needed, image.size()), 0xee);
		std::copy(image.begin(), image.end(), w.begin());
		return w;
	}
};

class BootElfPlace : public ::testing::Test {
protected:
	void SetUp() override { boot_heap_init(reinterpret_cast<unsigned long>(heap_area), sizeof(heap_area)); }

	elf_placement place(fake_kernel& k, u64 needed, std::vector<u8>* out = nullptr)
	{
		std::vector<u8> w = k.window(needed);
		elf_placement r = place_elf_segments(w.data(), k.image.size(), needed, BASE);
		if (out)
			*out = w;
		return r;
	}

	alignas(16) u8 heap_area[0x10000];
};

TEST_F(BootElfPlace, SegmentsLandAtPaddrMinusBase)
{
	fake_kernel k(5 * MB2);
	k.load(MB2, BASE, 0x1000, 0x1000);
	k.load(2 * MB2, BASE + 2 * MB2, 0x3000, 0x80000);
	k.load(4 * MB2, BASE + MB2, 0x800, 0x800);           // out of header order
	k.load(0x100, 0, 0x10, 0x10, MB2, 4);                  // a note: ignored
	k.load(0, 0, 0, 0, 0x1000);                            // empty: nowhere to go, skipped
	k.window(6 * MB2);
	const std::vector<u8> image = k.image;
	std::vector<u8> w;
	elf_placement r = place(k, 6 * MB2, &w);
	ASSERT_EQ(r.error, nullptr);
	EXPECT_EQ(r.entry_offset, 0x40u);
	for (const elf64_phdr& ph : k.phdrs) {
		if (ph.p_type != PT_LOAD)
			continue;
		SCOPED_TRACE(ph.p_paddr);
		EXPECT_EQ(0, std::memcmp(w.data() + (ph.p_paddr - BASE), image.data() + ph.p_offset, ph.p_filesz));
	}
}

// Header order would move the second segment onto the first one's unread
// source; ascending destinations keep both intact.
TEST_F(BootElfPlace, MovesInDestinationOrder)
{
	fake_kernel k(3 * MB2);
	k.load(2 * MB2, BASE + MB2, 0x1000, 0x1000);
	k.load(MB2, BASE, 0x1000, 0x1000);
	k.window(4 * MB2);
	const std::vector<u8> image = k.image;
	std::vector<u8> w;
	ASSERT_EQ(place(k, 4 * MB2, &w).error, nullptr);
	EXPECT_EQ(0, std::memcmp(w.data(), image.data() + MB2, 0x1000));
	EXPECT_EQ(0, std::memcmp(w.data() + MB2, image.data() + 2 * MB2, 0x1000));
}

// The lowest destination lands on a later segment's source (a kernel
// whose file outgrew its first 2 MiB): that later segment moves first.
TEST_F(BootElfPlace, MovesALaterSegmentOutOfTheWayFirst)
{
	fake_kernel k(3 * MB2);
	k.load(MB2, BASE + 2 * MB2, 0x1000, 0x1000);
	k.load(2 * MB2, BASE + 3 * MB2, 0x800, 0x800);
	k.window(4 * MB2);
	const std::vector<u8> image = k.image;
	std::vector<u8> w;
	ASSERT_EQ(place(k, 4 * MB2, &w).error, nullptr);
	EXPECT_EQ(0, std::memcmp(w.data() + 2 * MB2, image.data() + MB2, 0x1000));
	EXPECT_EQ(0, std::memcmp(w.data() + 3 * MB2, image.data() + 2 * MB2, 0x800));
}

struct bad_case {
	const char* name;
	void (*make)(fake_kernel&);
	const char* message;
};

TEST_F(BootElfPlace, RefusesUnsoundHeaders)
{
	const bad_case cases[] = {
		{"magic", [](fake_kernel& k) { k.ehdr.e_ident[1] = 'X'; k.load(MB2, BASE, 16, 16); },
		 "Kernel is not a valid ELF file"},
		{"4k alignment", [](fake_kernel& k) { k.load(MB2, BASE, 16, 16, 0x1000); },
		 "Alignment of LOAD segment isn't multiple of 2MB"},
		{"phoff beyond image", [](fake_kernel& k) { k.load(MB2, BASE, 16, 16); k.ehdr.e_phoff = 3 * MB2; },
		 "ELF program headers lie outside the kernel image"},
		{"phentsize", [](fake_kernel& k) { k.load(MB2, BASE, 16, 16); k.ehdr.e_phentsize = 32; },
		 "ELF program headers lie outside the kernel image"},
		{"source beyond image", [](fake_kernel& k) { k.load(2 * MB2, BASE, MB2 + 1, MB2 + 1); },
		 "LOAD segment lies outside the kernel image"},
		{"offset wraps", [](fake_kernel& k) { k.load(~0ULL - 8, BASE, 16, 16); },
		 "LOAD segment lies outside the kernel image"},
		{"paddr below base", [](fake_kernel& k) { k.load(MB2, BASE - MB2, 16, 16); },
		 "LOAD segment lies outside the kernel's memory"},
		{"beyond window", [](fake_kernel& k) { k.load(MB2, BASE + 4 * MB2, 16, 16); },
		 "LOAD segment lies outside the kernel's memory"},
		{"memsz beyond window", [](fake_kernel& k) { k.load(MB2, BASE + 3 * MB2, 16, MB2 + 1); },
		 "LOAD segment lies outside the kernel's memory"},
		{"overlapping destinations",
		 [](fake_kernel& k) { k.load(MB2, BASE, 16, MB2 + 16); k.load(2 * MB2, BASE + MB2, 16, 16); },
		 "LOAD segments overlap"},
		{"destinations on each other's sources",
		 [](fake_kernel& k) { k.load(MB2, BASE + 2 * MB2, 0x1000, 0x1000); k.load(2 * MB2, BASE + MB2, 16, 16); },
		 "LOAD segment would overwrite another segment's source"},
		{"entry outside", [](fake_kernel& k) { k.load(MB2, BASE, 16, 16); k.ehdr.e_entry = 0x40; },
		 "ELF entry point lies outside the kernel's memory"},
	};
	for (const bad_case& c : cases) {
		SCOPED_TRACE(c.name);
		fake_kernel k(3 * MB2);
		c.make(k);
		std::vector<u8> w;
		const std::vector<u8> before = k.window(4 * MB2);
		elf_placement r = place(k, 4 * MB2, &w);
		ASSERT_NE(r.error, nullptr);
		EXPECT_STREQ(r.error, c.message);
		EXPECT_EQ(w, before) << "bytes moved before the headers were refused";
	}
}

TEST_F(BootElfPlace, PhdrsThatDoNotFitTheHeap)
{
	fake_kernel k(3 * MB2);
	k.load(MB2, BASE, 16, 16);
	std::vector<u8> w = k.window(4 * MB2);
	elf64_ehdr eh;
	std::memcpy(&eh, w.data(), sizeof(eh));
	eh.e_phnum = 0xffff;
	std::memcpy(w.data(), &eh, sizeof(eh));
	elf_placement r = place_elf_segments(w.data(), w.size(), 4 * MB2, BASE);
	EXPECT_STREQ(r.error, "Failed to allocate space for phdrs");
}

} // namespace
