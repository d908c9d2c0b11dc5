// The ELF loader's header checks against real programs of the host (a
// static one built here, a dynamic position-independent one, the C
// library) and damaged copies of them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>
#include <vector>

using namespace tarvo;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return Bytes(std::istreambuf_iterator<char>(f), {});
}

const char* const real_programs[] = {STATIC_FIXTURE, "/bin/true", HOST_LIBC};

elf64_ehdr header_of(const Bytes& b)
{
	elf64_ehdr h;
	memcpy(&h, b.data(), sizeof(h));
	return h;
}

std::vector<elf64_phdr> phdrs_of(const Bytes& b)
{
	elf64_ehdr h = header_of(b);
	std::vector<elf64_phdr> ph(h.e_phnum);
	memcpy(ph.data(), b.data() + h.e_phoff, ph.size() * sizeof(elf64_phdr));
	return ph;
}

TEST(ElfHeader, RealProgramsPass)
{
	for (const char* path : real_programs) {
		Bytes b = read_file(path);
		ASSERT_GE(b.size(), 64u) << path;
		elf64_ehdr h = header_of(b);
		EXPECT_EQ(elf_header_check(&h), 0) << path;
		EXPECT_EQ(elf_phdr_table_bytes(&h), h.e_phnum * 56) << path;
		std::vector<elf64_phdr> ph = phdrs_of(b);
		for (const elf64_phdr& p : ph) {
			if (p.p_type == PT_LOAD) {
				EXPECT_EQ(elf_load_segment_check(&p, 0x7ffffffff000), 0) << path;
			}
		}
		u64 lowest = 1;
		EXPECT_GT(elf_load_span(ph.data(), static_cast<int>(ph.size()), &lowest), 0u) << path;
		EXPECT_EQ(lowest % 4096, 0u);
		EXPECT_EQ(elf_stack_mode(ph.data(), static_cast<int>(ph.size())), 1) << path;
		EXPECT_GE(elf_max_alignment(ph.data(), static_cast<int>(ph.size())), 4096u);
	}
}

struct HeaderDamage {
	const char* name;
	size_t offset;
	std::vector<uint8_t> bytes;
	long expect; // of the check that fails: header, then table size
};

const HeaderDamage header_damages[] = {
	{"magic", 1, {'e'}, -ENOEXEC},
	{"class_32", 4, {1}, -ENOEXEC},
	{"big_endian", 5, {2}, -ENOEXEC},
	{"relocatable", 16, {1, 0}, -ENOEXEC},
	{"core", 16, {4, 0}, -ENOEXEC},
	{"i386", 18, {3, 0}, -ENOEXEC},
	{"phentsize_32", 54, {32, 0}, -ENOEXEC},
	{"no_phdrs", 56, {0, 0}, -ENOEXEC},
	{"phnum_74", 56, {74, 0}, -ENOEXEC},
	{"phnum_73", 56, {73, 0}, 73 * 56},
	{"executable", 16, {2, 0}, 0},
	{"shared_object", 16, {3, 0}, 0},
};

TEST(ElfHeader, DamagedHeadersAreRefused)
{
	Bytes base = read_file("/bin/true");
	for (const HeaderDamage& d : header_damages) {
		Bytes b = base;
		memcpy(b.data() + d.offset, d.bytes.data(), d.bytes.size());
		elf64_ehdr h = header_of(b);
		long got = elf_header_check(&h);
		if (got == 0 && d.offset >= 54)
			got = elf_phdr_table_bytes(&h);
		EXPECT_EQ(got, d.expect) << d.name;
	}
}

TEST(ElfSegments, RangesThatLeaveTheUserSpaceAreRefused)
{
	constexpr u64 task = 0x7ffffffff000;
	struct Row {
		const char* name;
		u64 vaddr, filesz, memsz;
		int expect;
	} rows[] = {
		{"ordinary", 0x400000, 0x1000, 0x2000, 0},
		{"file_larger_than_memory", 0x400000, 0x3000, 0x2000, -EINVAL},
		{"at_task_size", task, 0, 0x1000, -EINVAL},
		{"ends_past_task_size", task - 0x1000, 0, 0x2000, -EINVAL},
		{"ends_at_task_size", task - 0x2000, 0, 0x2000, 0},
		{"wrapping_sum", 0x1000, 0, ~u64{0} - 0x800, -EINVAL},
		{"memsz_over_task_size", 0, 0, task + 1, -EINVAL},
	};
	for (const Row& r : rows) {
		elf64_phdr p = {PT_LOAD, PF_R, 0, r.vaddr, 0, r.filesz, r.memsz, 4096};
		EXPECT_EQ(elf_load_segment_check(&p, task), r.expect) << r.name;
	}
}

TEST(ElfSegments, SpanAlignmentAndStackMode)
{
	elf64_phdr ph[] = {
		{PT_LOAD, PF_R | PF_X, 0, 0x1234, 0, 0x100, 0x100, 0x200000},
		{PT_INTERP, PF_R, 0, 0x5000, 0, 28, 28, 1},
		{PT_LOAD, PF_R | PF_W, 0, 0x403000, 0, 0x10, 0x2000, 0x3000}, // not a power of two
		{PT_GNU_STACK, PF_R | PF_W | PF_X, 0, 0, 0, 0, 0, 16},
	};
	u64 lowest = 0;
	EXPECT_EQ(elf_load_span(ph, 4, &lowest), 0x405000u - 0x1000u);
	EXPECT_EQ(lowest, 0x1000u);
	EXPECT_EQ(elf_max_alignment(ph, 4), 0x200000u);
	EXPECT_EQ(elf_stack_mode(ph, 4), 2);
	EXPECT_EQ(elf_stack_mode(ph, 3), 0);
	elf64_phdr wrap = {PT_LOAD, PF_R, 0, ~u64{0} - 10, 0, 0, 100, 4096};
	EXPECT_EQ(elf_load_span(&wrap, 1, &lowest), 0u);
	EXPECT_EQ(elf_load_span(ph + 1, 1, &lowest), 0u);
}

} // namespace
