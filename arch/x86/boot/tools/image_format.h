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
	u64 pe_entry;       // 0: no firmware-stub entry in this build
	u64 handover_entry; // 0: no EFI handover entry in this build
};

const char* read_pm_symbols(const u8* elf, size_t len, pm_symbols* out);

// From the first loaded byte at 16 MiB to the end of the last segment.
const char* kernel_footprint(const u8* elf, size_t len, u64* footprint);

// Bytes the image needs from its run address: room for the kernel, or for
// the image itself above an in-place extraction margin.
u32 image_init_size(u64 image_span, u64 input_len, u64 output_len, u64 footprint);

// Reflected 0xEDB88320, initial 0xffffffff, no final inversion.
u32 image_crc(const u8* data, size_t len);

const char* assemble_image(const std::vector<u8>& setup, const std::vector<u8>& pm,
			   const pm_symbols& syms, std::vector<u8>* image);

} // namespace tarvo::zippet
