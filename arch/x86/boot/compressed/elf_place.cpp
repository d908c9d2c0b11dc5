// ELF placement of the decompressed kernel.
//
// Every range is checked before any byte moves: program headers inside the
// image, segment sources inside the image, destinations inside the window
// and apart from each other. Each step moves, of the segments whose
// destination lands on no source still to be moved, the one with the
// lowest destination; when none is left, the image cannot be placed.
#include "elf_place.h"
#include "heap.h"
#include "layout.h"
#include "boot_string.h"

namespace tarvo::boot {

namespace {

bool range_within(u64 start, u64 len, u64 limit)
{
	return start <= limit && len <= limit - start;
}

bool ranges_overlap(u64 a, u64 a_len, u64 b, u64 b_len)
{
	return a_len && b_len && a < b + b_len && b < a + a_len;
}

const char* check_segment(const elf64_phdr& ph, u64 image_len, u64 needed_size, u64 load_base)
{
	if (ph.p_align % MIN_KERNEL_ALIGN)
		return "Alignment of LOAD segment isn't multiple of 2MB";
	if (!range_within(ph.p_offset, ph.p_filesz, image_len))
		return "LOAD segment lies outside the kernel image";
	if (ph.p_filesz > ph.p_memsz || ph.p_paddr < load_base ||
	    !range_within(ph.p_paddr - load_base, ph.p_memsz, needed_size))
		return "LOAD segment lies outside the kernel's memory";
	return nullptr;
}

const char* check_segments(const elf64_phdr* ph, unsigned n, u64 image_len, u64 needed_size,
			   u64 load_base)
{
	for (unsigned i = 0; i < n; i++) {
		if (!segment_placed(ph[i]))
			continue;
		if (const char* err = check_segment(ph[i], image_len, needed_size, load_base))
			return err;
		for (unsigned j = 0; j < i; j++) {
			if (segment_placed(ph[j]) &&
			    ranges_overlap(ph[i].p_paddr, ph[i].p_memsz, ph[j].p_paddr, ph[j].p_memsz))
				return "LOAD segments overlap";
		}
	}
	return nullptr;
}

// Whether segment i's destination lands on the source of another segment
// that has not moved yet.
bool lands_on_unmoved_source(const elf64_phdr* ph, const bool* moved, unsigned n, unsigned i, u64 load_base)
{
	u64 dest = ph[i].p_paddr - load_base;
	for (unsigned j = 0; j < n; j++) {
		if (j != i && segment_placed(ph[j]) && !moved[j] &&
		    ranges_overlap(dest, ph[i].p_filesz, ph[j].p_offset, ph[j].p_filesz))
			return true;
	}
	return false;
}

// The next segment to move: the lowest destination among those that may
// move now; n when all have moved, n + 1 when the rest are blocked.
unsigned next_to_move(const elf64_phdr* ph, const bool* moved, unsigned n, u64 load_base)
{
	unsigned best = n;
	bool any_left = false;
	for (unsigned i = 0; i < n; i++) {
		if (!segment_placed(ph[i]) || moved[i])
			continue;
		any_left = true;
		if (lands_on_unmoved_source(ph, moved, n, i, load_base))
			continue;
		if (best == n || ph[i].p_paddr < ph[best].p_paddr)
			best = i;
	}
	return best == n && any_left ? n + 1 : best;
}

const char* move_segments(u8* output, const elf64_phdr* ph, bool* moved, unsigned n, u64 load_base)
{
	for (unsigned i; (i = next_to_move(ph, moved, n, load_base)) != n;) {
		if (i == n + 1)
			return "LOAD segment would overwrite another segment's source";
		__builtin_memmove(output + (ph[i].p_paddr - load_base), output + ph[i].p_offset, ph[i].p_filesz);
		moved[i] = true;
	}
	return nullptr;
}

} // namespace

elf_placement place_elf_segments(u8* output, u64 image_len, u64 needed_size, u64 load_base)
{
	elf64_ehdr ehdr;
	if (image_len < sizeof(ehdr))
		return {"Kernel is not a valid ELF file", 0};
	__builtin_memcpy(&ehdr, output, sizeof(ehdr));
	if (!elf_magic_ok(ehdr))
		return {"Kernel is not a valid ELF file", 0};
	if (ehdr.e_phentsize != sizeof(elf64_phdr) ||
	    !range_within(ehdr.e_phoff, u64(ehdr.e_phnum) * sizeof(elf64_phdr), image_len))
		return {"ELF program headers lie outside the kernel image", 0};
	if (ehdr.e_entry < load_base || ehdr.e_entry - load_base >= needed_size)
		return {"ELF entry point lies outside the kernel's memory", 0};

	const unsigned n = ehdr.e_phnum;
	auto* ph = static_cast<elf64_phdr*>(boot_malloc(long(n) * (sizeof(elf64_phdr) + 1)));
	if (!ph)
		return {"Failed to allocate space for phdrs", 0};
	__builtin_memcpy(ph, output + ehdr.e_phoff, n * sizeof(elf64_phdr));
	bool* moved = reinterpret_cast<bool*>(ph + n);
	for (unsigned i = 0; i < n; i++)
		moved[i] = false;

	const char* err = check_segments(ph, n, image_len, needed_size, load_base);
	if (!err)
		err = move_segments(output, ph, moved, n, load_base);
	boot_free(ph);
	return {err, ehdr.e_entry - load_base};
}

} // namespace tarvo::boot
