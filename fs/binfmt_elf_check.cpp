// The ELF loader's checks of file and program headers, kept free of
// kernel state so that they are tested (and fuzzed) on the host. Ranges
// are computed so that no sum wraps.
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

static constexpr u64 PAGE = 4096;

int elf_header_check(const elf64_ehdr* h)
{
	if (memcmp(h->e_ident, "\x7f" "ELF", 4))
		return -ENOEXEC;
	// Class and byte order decide how every later field reads: a
	// 32-bit or big-endian file is refused here, not misread.
	if (h->e_ident[4] != ELFCLASS64 || h->e_ident[5] != ELFDATA2LSB)
		return -ENOEXEC;
	if (h->e_type != ET_EXEC && h->e_type != ET_DYN)
		return -ENOEXEC;
	if (h->e_machine != EM_X86_64)
		return -ENOEXEC;
	return 0;
}

long elf_phdr_table_bytes(const elf64_ehdr* h)
{
	if (h->e_phentsize != sizeof(elf64_phdr))
		return -ENOEXEC;
	u64 bytes = u64{h->e_phnum} * sizeof(elf64_phdr);
	if (bytes < 1 || bytes > 4096)
		return -ENOEXEC;
	return static_cast<long>(bytes);
}

int elf_load_segment_check(const elf64_phdr* p, u64 task_size)
{
	if (p->p_vaddr >= task_size || p->p_filesz > p->p_memsz || p->p_memsz > task_size ||
	    p->p_vaddr > task_size - p->p_memsz)
		return -EINVAL;
	return 0;
}

u64 elf_load_span(const elf64_phdr* ph, int count, u64* lowest_page)
{
	u64 lo = ~u64{0}, hi = 0;
	bool any = false;
	for (int i = 0; i < count; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		u64 end;
		if (__builtin_add_overflow(ph[i].p_vaddr, ph[i].p_memsz, &end))
			return 0;
		u64 start = ph[i].p_vaddr & ~(PAGE - 1);
		lo = start < lo ? start : lo;
		hi = end > hi ? end : hi;
		any = true;
	}
	if (!any || hi <= lo)
		return 0;
	if (lowest_page)
		*lowest_page = lo;
	return hi - lo;
}

u64 elf_max_alignment(const elf64_phdr* ph, int count)
{
	u64 align = 0;
	for (int i = 0; i < count; i++) {
		u64 a = ph[i].p_align;
		if (ph[i].p_type == PT_LOAD && a && !(a & (a - 1)) && a > align)
			align = a;
	}
	return align < PAGE ? PAGE : align;
}

int elf_stack_mode(const elf64_phdr* ph, int count)
{
	int mode = 0;
	for (int i = 0; i < count; i++)
		if (ph[i].p_type == PT_GNU_STACK)
			mode = (ph[i].p_flags & PF_X) ? 2 : 1;
	return mode;
}

} // namespace tarvo
