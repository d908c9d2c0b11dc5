// The program loader's checks on arbitrary files: the ELF file header, the
// program-header table (segment ranges, span, alignment, stack mode) when
// the header passes, and the "#!" line parser on the first 256 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tarvo/binfmts.h>
#include <vector>

namespace {

constexpr uint64_t TASK_SIZE = 0x7ffffffff000ull;
constexpr size_t SCRIPT_LINE_MAX = 256;

void check_program_headers(const uint8_t* data, size_t size, const tarvo::elf64_ehdr& h)
{
	long bytes = tarvo::elf_phdr_table_bytes(&h);
	if (bytes < 0 || h.e_phoff > size || size - h.e_phoff < size_t(bytes))
		return;
	std::vector<tarvo::elf64_phdr> ph(size_t(bytes) / sizeof(tarvo::elf64_phdr));
	memcpy(ph.data(), data + h.e_phoff, ph.size() * sizeof(tarvo::elf64_phdr));
	int count = int(ph.size());
	for (const auto& p : ph)
		(void)tarvo::elf_load_segment_check(&p, TASK_SIZE);
	uint64_t lowest = 0;
	(void)tarvo::elf_load_span(ph.data(), count, &lowest);
	uint64_t align = tarvo::elf_max_alignment(ph.data(), count);
	if (align & (align - 1))
		__builtin_trap(); // always a power of two
	int mode = tarvo::elf_stack_mode(ph.data(), count);
	if (mode < 0 || mode > 2)
		__builtin_trap();
}

void check_script_line(const uint8_t* data, size_t size)
{
	char line[SCRIPT_LINE_MAX];
	size_t len = size < sizeof(line) ? size : sizeof(line);
	memcpy(line, data, len);
	tarvo::script_line out{};
	if (tarvo::script_line_parse(line, len, &out) == 0) {
		// The names point into the line and end inside it.
		if (out.interp < line || out.interp >= line + len || !memchr(out.interp, 0, size_t(line + len - out.interp)))
			__builtin_trap();
		if (out.arg && (out.arg < line || out.arg >= line + len || !memchr(out.arg, 0, size_t(line + len - out.arg))))
			__builtin_trap();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	check_script_line(data, size);
	if (size < sizeof(tarvo::elf64_ehdr))
		return 0;
	tarvo::elf64_ehdr h;
	memcpy(&h, data, sizeof(h));
	if (tarvo::elf_header_check(&h) == 0)
		check_program_headers(data, size, h);
	return 0;
}
