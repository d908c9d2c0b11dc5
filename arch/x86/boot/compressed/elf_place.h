// Placement of the kernel's loadable segments inside the decompression
// window, after checking that every range the headers name is sound.
#pragma once

#include <tarvo/elf.h>
#include <tarvo/types.h>

namespace tarvo::boot {

// The ELF records are the kernel's own.
using tarvo::elf64_ehdr;
using tarvo::elf64_phdr;
using tarvo::PT_LOAD;

// Loadable segments that occupy memory; empty ones (a section group that
// holds nothing in this build) have nowhere to go and are skipped.
inline bool segment_placed(const elf64_phdr& ph) { return ph.p_type == PT_LOAD && ph.p_memsz; }

inline bool elf_magic_ok(const elf64_ehdr& ehdr)
{
	return ehdr.e_ident[0] == 0x7f && ehdr.e_ident[1] == 'E' && ehdr.e_ident[2] == 'L' &&
	       ehdr.e_ident[3] == 'F';
}

// The window the kernel occupies from output: the larger of its decompressed
// image and its memory footprint, in whole 2 MiB pages.
inline u64 kernel_needed_size(u64 output_len, u64 footprint)
{
	constexpr u64 align = 0x200000;
	u64 size = output_len > footprint ? output_len : footprint;
	return (size + align - 1) & ~(align - 1);
}

// The result of placing: the entry's offset from output, or the reason to stop.
struct elf_placement {
	const char* error;
	u64 entry_offset;
};

// Moves each PT_LOAD segment's file bytes from output + p_offset to
// output + (p_paddr - load_base). image_len is the decompressed length,
// needed_size the window the kernel may occupy.
elf_placement place_elf_segments(u8* output, u64 image_len, u64 needed_size, u64 load_base);

} // namespace tarvo::boot
