// The file layout of the boot image, as the builder writes it and as the
// layout tests read it back.
#pragma once

#include <tarvo/types.h>

#include <vector>

namespace tarvo::zippet {

// Fixed by the format.
constexpr u32 SETUP_SECTS = 31;
constexpr u32 SETUP_SIZE = (SETUP_SECTS + 1) * 512; // where the protected-mode part starts
constexpr u32 PE_OFFSET = 0x40;
constexpr u32 DOS_MAGIC_OFFSET = 0x38;
constexpr u32 DOS_EXTRA_MAGIC = 0x818223cd;
constexpr u32 COFF_OFFSET = PE_OFFSET + 4;
constexpr u32 OPT_HEADER_OFFSET = COFF_OFFSET + 20;
constexpr u32 OPT_HEADER_SIZE = 0xa0;
constexpr u32 SECTION_TABLE_OFFSET = OPT_HEADER_OFFSET + OPT_HEADER_SIZE;
constexpr u32 SECTION_COUNT = 3;
constexpr u32 SECTION_HEADER_SIZE = 40;
constexpr u32 FILLER_START = SECTION_TABLE_OFFSET + SECTION_COUNT * SECTION_HEADER_SIZE;
constexpr u32 FILE_ALIGNMENT = 0x200;
constexpr u32 SECTION_ALIGNMENT = 0x1000;
constexpr u32 SETUP_SECTION_RVA = 0x1000;

constexpr u64 EXTRACT_MARGIN_EXTRA = 131072;

// Symbols of the linked protected-mode part (offsets from its start).
struct pm_symbols {
	u64 data;        // _data: start of the initialised data
	u64 bss;         // _bss: end of the file's bytes
	u64 end;         // _end: end of the image in memory
	u64 input_data;  // the payload
	u64 kernel_info;
	u64 input_len;   // value of z_input_len
	u64 output_len;  // value of z_output_len
	u64 kernel_total_size;
	u64 kernel_file_end; // value of z_kernel_file_end (see kernel_extent)
	u64 pe_entry;       // 0: no firmware-stub entry in this build
	u64 handover_entry; // 0: no EFI handover entry in this build
};

const char* read_pm_symbols(const u8* elf, size_t len, pm_symbols* out);

// How far the kernel reaches from its first loaded byte at 16 MiB.
struct kernel_extent {
	u64 footprint; // to the end of the last segment, zero-initialised tails included
	u64 file_end;  // to the end of the last byte the placement writes
};
const char* kernel_extent_of(const u8* elf, size_t len, kernel_extent* out);

// The link packs the kernel's loadable segments in its file; each still
// starts on a 2 MiB boundary in memory, and its alignment field is set to
// say so (the decompressor checks it). Refuses a segment that does not.
const char* mark_segment_alignment(std::vector<u8>& elf);

// Bytes the image needs from its run address. The image's copy sits at
// output + init_size - image_span: the window holds the kernel's footprint,
// keeps the copy above every byte the placement writes, and keeps the
// payload ahead of the decompressed output by the in-place margin.
u32 image_init_size(u64 image_span, u64 input_len, u64 output_len, const kernel_extent& kernel);

// Reflected 0xEDB88320, initial 0xffffffff, no final inversion.
u32 image_crc(const u8* data, size_t len);

const char* assemble_image(const std::vector<u8>& setup, const std::vector<u8>& pm,
			   const pm_symbols& syms, std::vector<u8>* image);

} // namespace tarvo::zippet
