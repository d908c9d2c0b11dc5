// The layout of the real built boot image: every header field points at
// what it names, the sizes follow their formulas, the CRC holds, and the
// payload is what the xz tool says it is.
#include <gtest/gtest.h>
#include <zlib.h>
#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/compressed/elf_place.h"
#include "../../../arch/x86/boot/compressed/layout.h"
#include "../../../arch/x86/boot/tools/image_format.h"

using namespace tarvo;
using namespace tarvo::zippet;

namespace {

std::vector<u8> read_file(const char* path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
T at(const std::vector<u8>& v, size_t off)
{
	T x;
	EXPECT_LE(off + sizeof(T), v.size());
	std::memcpy(&x, v.data() + off, sizeof(T));
	return x;
}

std::string run(const std::string& cmd)
{
	std::string out;
	FILE* p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

class ZippetLayout : public ::testing::Test {
protected:
	void SetUp() override
	{
		img = read_file(ZIPPET_IMAGE);
		kernel = read_file(VANTOR_IMAGE);
		ASSERT_GT(img.size(), SETUP_SIZE) << ZIPPET_IMAGE;
		ASSERT_FALSE(kernel.empty()) << VANTOR_IMAGE;
		std::memcpy(&hdr, img.data() + SETUP_HEADER_OFFSET, sizeof(hdr));
	}

	u32 opt(u32 off) const { return at<u32>(img, OPT_HEADER_OFFSET + off); }
	u32 section(int i, u32 off) const
	{
		return at<u32>(img, SECTION_TABLE_OFFSET + i * SECTION_HEADER_SIZE + off);
	}
	size_t payload_start() const { return SETUP_SIZE + hdr.payload_offset; }

	std::vector<u8> img, kernel;
	setup_header hdr;
};

TEST_F(ZippetLayout, DosAndPeHeaders)
{
	EXPECT_EQ(img[0], 'M');
	EXPECT_EQ(img[1], 'Z');
	EXPECT_EQ(at<u32>(img, DOS_MAGIC_OFFSET), DOS_EXTRA_MAGIC);
	EXPECT_EQ(at<u32>(img, 0x3c), PE_OFFSET);
	EXPECT_EQ(0, std::memcmp(&img[PE_OFFSET], "PE\0\0", 4));
	EXPECT_EQ(at<u16>(img, COFF_OFFSET), 0x8664);
	EXPECT_EQ(at<u16>(img, COFF_OFFSET + 2), SECTION_COUNT);
	EXPECT_EQ(at<u16>(img, COFF_OFFSET + 16), OPT_HEADER_SIZE);
	EXPECT_EQ(at<u16>(img, COFF_OFFSET + 18), 0x0206);
	EXPECT_EQ(at<u16>(img, OPT_HEADER_OFFSET), 0x20b);
	EXPECT_EQ(at<u16>(img, OPT_HEADER_OFFSET + 68), 10); // EFI application
	EXPECT_EQ(opt(108), 6u);                              // data directories
	for (u32 d = 0; d < 6 * 8; d += 4)
		EXPECT_EQ(opt(112 + d), 0u);                   // no relocations, no certificate
	for (size_t i = FILLER_START; i < SETUP_HEADER_OFFSET; i++)
		EXPECT_EQ(img[i], 0xff) << i;
}

// Sections map file offsets to equal RVAs and tile the image.
TEST_F(ZippetLayout, SectionsCoverTheFile)
{
	const char* names[] = {".setup", ".text", ".data"};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(0, std::strncmp(reinterpret_cast<const char*>(&img[SECTION_TABLE_OFFSET + i * 40]),
					  names[i], 8));
		EXPECT_EQ(section(i, 12), section(i, 20)) << names[i] << ": RVA = file offset";
		EXPECT_EQ(section(i, 16) % FILE_ALIGNMENT, 0u);
		EXPECT_EQ(section(i, 12) % SECTION_ALIGNMENT, 0u);
	}
	EXPECT_EQ(section(0, 12) + section(0, 8), section(1, 12));
	EXPECT_EQ(section(1, 12) + section(1, 8), section(2, 12));
	EXPECT_EQ(section(2, 20) + section(2, 16), img.size()) << ".data's raw bytes end the file";
	EXPECT_EQ(opt(56), section(2, 12) + section(2, 8)) << "SizeOfImage";
	EXPECT_EQ(opt(4), section(1, 8)) << "SizeOfCode";
	EXPECT_EQ(opt(8), section(2, 8)) << "SizeOfInitializedData";
	EXPECT_EQ(opt(20), SETUP_SIZE) << "BaseOfCode";
	EXPECT_EQ(section(0, 36), 0x42000040u);
	EXPECT_EQ(section(1, 36), 0x60000020u);
	EXPECT_EQ(section(2, 36), 0xc0000040u);
	// objdump, as an outside reader, accepts the headers.
	std::string dump = run(std::string("objdump -h ") + ZIPPET_IMAGE + " 2>&1");
	EXPECT_NE(dump.find("pei-x86-64"), std::string::npos) << dump;
}

TEST_F(ZippetLayout, SetupHeader)
{
	EXPECT_EQ(hdr.setup_sects, 31);
	EXPECT_EQ(u64(hdr.syssize) * 16, img.size() - SETUP_SIZE);
	EXPECT_EQ(hdr.boot_flag, 0xaa55);
	EXPECT_EQ(hdr.header, SETUP_HEADER_MAGIC);
	EXPECT_EQ(hdr.version, 0x020f);
	EXPECT_EQ(img[0x200], 0xeb);
	EXPECT_EQ(0x202 + img[0x201], 0x26c) << "the jump lands right after the header";
	EXPECT_EQ(hdr.loadflags, LOADED_HIGH);
	EXPECT_EQ(hdr.code32_start, 0x100000u);
	EXPECT_EQ(hdr.kernel_alignment, 0x1000000u);
	EXPECT_EQ(hdr.relocatable_kernel, 1);
	EXPECT_EQ(hdr.min_alignment, 21);
	EXPECT_EQ(hdr.cmdline_size, 2047u);
	EXPECT_EQ(hdr.pref_address, 0x1000000u);
	EXPECT_EQ(hdr.initrd_addr_max, 0x7fffffffu);
	EXPECT_EQ(hdr.vid_mode, 0xffff);
	EXPECT_EQ(hdr.xloadflags & (XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_5LEVEL),
		  XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_5LEVEL);
	// The handover bit is set exactly when there is a handover entry.
	EXPECT_EQ(!!(hdr.xloadflags & XLF_EFI_HANDOVER_64), hdr.handover_offset != 0);

	const char* version = reinterpret_cast<const char*>(&img[0x200 + hdr.kernel_version]);
	EXPECT_LT(0x200u + hdr.kernel_version, SETUP_SIZE);
	EXPECT_EQ(std::strncmp(version, "6.12.112 (", 10), 0) << version;
	EXPECT_NE(std::strstr(version, ") #0 SMP "), nullptr) << version;
}

// The firmware enters the stub at AddressOfEntryPoint, a boot loader at
// the handover offset (+ 0x200 from the protected-mode part): both name the
// stub's entries in the linked part.
TEST_F(ZippetLayout, FirmwareEntriesPointAtTheStub)
{
	const std::vector<u8> elf = read_file(ZIPPET_PM_ELF);
	pm_symbols syms;
	ASSERT_EQ(read_pm_symbols(elf.data(), elf.size(), &syms), nullptr);
	ASSERT_NE(syms.pe_entry, 0u);
	ASSERT_NE(syms.handover_entry, 0u);
	EXPECT_EQ(opt(16), SETUP_SIZE + syms.pe_entry) << "AddressOfEntryPoint";
	EXPECT_EQ(hdr.handover_offset + 0x200u, syms.handover_entry);
	EXPECT_TRUE(hdr.xloadflags & XLF_EFI_HANDOVER_64);
}

// A loader may bring only the start of the file. The file's last word before
// the CRC is the end mark; the head, ahead of the payload, ends with its own.
TEST_F(ZippetLayout, TheFileEndsWithItsEndMark)
{
	EXPECT_EQ(at<u32>(img, img.size() - 8), u32(IMAGE_END_MAGIC));
	const size_t payload = payload_start();
	bool head_mark = false;
	for (size_t off = SETUP_SIZE; off + 4 <= payload; off += 4)
		head_mark = head_mark || at<u32>(img, off) == u32(IMAGE_END_MAGIC);
	EXPECT_TRUE(head_mark) << "no head mark ahead of the payload";
}

// What reports a short image runs from the head: code there reaches past the
// payload only where the image is known to be whole.
TEST_F(ZippetLayout, TheHeadRunsNothingPastThePayloadBeforeTheCheck)
{
	const std::string dump = run(std::string("objdump -d --no-show-raw-insn -j .head.text ") + ZIPPET_PM_ELF);
	ASSERT_NE(dump.find("<check_image_whole>:"), std::string::npos) << "the check lies in the head";
	const std::vector<std::string> after_the_check = {"load_boot_idt_early", "check_boot_window",
							  "configure_paging_mode", "handover_stub_entry"};
	const u64 payload = hdr.payload_offset;
	size_t pos = 0;
	while ((pos = dump.find('\n', pos)) != std::string::npos) {
		const size_t end = dump.find('\n', ++pos);
		const std::string line = dump.substr(pos, end - pos);
		const size_t call = line.find("call ");
		const size_t jump = line.find("\tj");
		if (call == std::string::npos && jump == std::string::npos)
			continue;
		const size_t open = line.find(" <"), close = line.find('>', open);
		if (open == std::string::npos || close == std::string::npos || line.find("*") != std::string::npos)
			continue;
		const size_t target_at = line.rfind(' ', open - 1) + 1;
		const u64 target = std::stoull(line.substr(target_at, open - target_at), nullptr, 16);
		std::string name = line.substr(open + 2, close - open - 2);
		name = name.substr(0, name.find('+'));
		if (target < payload)
			continue;
		EXPECT_NE(std::find(after_the_check.begin(), after_the_check.end(), name), after_the_check.end())
			<< line;
	}
}

TEST_F(ZippetLayout, KernelInfo)
{
	const size_t ki = SETUP_SIZE + hdr.kernel_info_offset;
	EXPECT_EQ(0, std::memcmp(&img[ki], "TToP", 4));
	EXPECT_EQ(at<u32>(img, ki + 4), 0x10u);
	EXPECT_EQ(at<u32>(img, ki + 8), 0x10u);
	EXPECT_EQ(at<u32>(img, ki + 12), 0x80000009u);
}

TEST_F(ZippetLayout, TrailingCrc)
{
	const size_t n = img.size() - 4;
	u32 stored = at<u32>(img, n);
	u32 no_final_xor = static_cast<u32>(crc32(0, img.data(), static_cast<uInt>(n))) ^ 0xffffffffu;
	EXPECT_EQ(stored, no_final_xor);
	EXPECT_NE(stored, static_cast<u32>(crc32(0, img.data(), static_cast<uInt>(n))));
	EXPECT_EQ(image_crc(img.data(), n), stored);
}

TEST_F(ZippetLayout, PayloadIsTheKernelAsOneXzStream)
{
	const size_t start = payload_start();
	ASSERT_LE(start + hdr.payload_length, img.size());
	const u8* p = &img[start];
	EXPECT_EQ(0, std::memcmp(p, "\xfd" "7zXZ\0", 6));
	EXPECT_EQ(p[7], 0x01) << "CRC32 check";
	// Block header: size byte, flags (two filters), x86 BCJ, LZMA2 with dictionary byte 0x1e.
	EXPECT_EQ(p[12], 0x02);
	EXPECT_EQ(p[13] & 0x03, 0x01);
	EXPECT_EQ(p[14], 0x04);
	EXPECT_EQ(p[15], 0x00);
	EXPECT_EQ(p[16], 0x21);
	EXPECT_EQ(p[17], 0x01);
	EXPECT_EQ(p[18], 0x1e);
	const size_t stream_len = hdr.payload_length - 4;
	EXPECT_EQ(0, std::memcmp(p + stream_len - 2, "YZ", 2));
	EXPECT_EQ(at<u32>(img, start + stream_len), kernel.size()) << "the size word is Vantor's size";

	// Ask the xz tool about the stream and check it decompresses to Vantor.
	char path[] = "/tmp/zippet-payload-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, p, stream_len), static_cast<ssize_t>(stream_len));
	close(fd);
	std::string list = run(std::string("xz --robot -lvv ") + path);
	EXPECT_NE(list.find("CRC32"), std::string::npos) << list;
	EXPECT_NE(list.find("--x86 --lzma2=dict=128MiB"), std::string::npos) << list;
	EXPECT_NE(list.find(std::to_string(kernel.size())), std::string::npos) << list;
	std::string same = run(std::string("xz -dc ") + path + " | cmp -s - " + VANTOR_IMAGE + " && echo same");
	EXPECT_EQ(same, "same\n");
	unlink(path);
}

// CR4.OSFXSR is cleared on entry and the image runs wherever it is loaded:
// no SSE instruction and no dynamic relocation may be in the decompressor.
TEST_F(ZippetLayout, DecompressorIsPlainPositionIndependentCode)
{
	std::string sse = run(std::string("objdump -d ") + ZIPPET_PM_ELF + " | grep -c '%xmm'");
	EXPECT_EQ(sse, "0\n");
	std::string relocs = run(std::string("readelf -rW ") + ZIPPET_PM_ELF);
	EXPECT_NE(relocs.find("There are no relocations in this file."), std::string::npos) << relocs;
}

std::vector<boot::elf64_phdr> loadable_segments(const std::vector<u8>& elf)
{
	boot::elf64_ehdr eh;
	std::memcpy(&eh, elf.data(), sizeof(eh));
	std::vector<boot::elf64_phdr> loads;
	for (u32 i = 0; i < eh.e_phnum; i++) {
		boot::elf64_phdr ph = at<boot::elf64_phdr>(elf, eh.e_phoff + i * sizeof(ph));
		if (boot::segment_placed(ph))
			loads.push_back(ph);
	}
	return loads;
}

TEST_F(ZippetLayout, InitSizeFollowsItsFormula)
{
	kernel_extent extent;
	ASSERT_EQ(kernel_extent_of(kernel.data(), kernel.size(), &extent), nullptr);
	const u64 span = opt(56) - SETUP_SIZE; // SizeOfImage less the setup
	const u64 d = kernel.size();
	const u64 c = hdr.payload_length;
	u64 margin = (d + (d >> 8) + 131072 - c + 4095) & ~4095ULL;
	u64 expect = std::max({extent.footprint, extent.file_end + span, span + margin});
	expect = (expect + 4095) & ~4095ULL;
	EXPECT_EQ(hdr.init_size, expect);
	EXPECT_EQ(hdr.init_size % 4096, 0u);
	// Room for the whole kernel in its window.
	EXPECT_GE(hdr.init_size, extent.footprint);
}

// The decompressor runs from its copy at the top of the window while it
// places the kernel: no byte it places may land on the copy.
TEST_F(ZippetLayout, PlacementStaysBelowTheImageCopy)
{
	const u64 copy = hdr.init_size - (opt(56) - SETUP_SIZE); // from output
	for (const boot::elf64_phdr& ph : loadable_segments(kernel))
		EXPECT_LE(ph.p_paddr - LOAD_PHYSICAL_ADDR + ph.p_filesz, copy) << std::hex << ph.p_paddr;
}

// The payload carries the kernel's bytes, not the 2 MiB steps between its
// segments: they lie packed in the file and start on 2 MiB boundaries in
// memory, which their alignment field tells the decompressor.
TEST_F(ZippetLayout, KernelSegmentsArePackedInTheFile)
{
	std::vector<boot::elf64_phdr> loads = loadable_segments(kernel);
	ASSERT_GE(loads.size(), 2u);
	std::sort(loads.begin(), loads.end(),
		  [](const auto& a, const auto& b) { return a.p_offset < b.p_offset; });
	EXPECT_LT(loads.front().p_offset, 0x10000u);
	for (size_t i = 0; i < loads.size(); i++) {
		EXPECT_EQ(loads[i].p_paddr % 0x200000, 0u) << i;
		EXPECT_EQ(loads[i].p_align % 0x200000, 0u) << i;
		if (i) {
			EXPECT_LT(loads[i].p_offset - (loads[i - 1].p_offset + loads[i - 1].p_filesz), 0x10000u) << i;
		}
	}
}

} // namespace
