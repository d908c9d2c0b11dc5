// Boot image assembly: DOS and PE/COFF headers, setup-header build fields,
// the protected-mode part and the trailing CRC.
#include "image_format.h"

#include "../bootparam.h"
#include "../compressed/elf_place.h"
#include "../compressed/layout.h"

#include <algorithm>
#include <cstring>

namespace tarvo::zippet {

namespace {

struct elf64_shdr {
	u32 sh_name;
	u32 sh_type;
	u64 sh_flags;
	u64 sh_addr;
	u64 sh_offset;
	u64 sh_size;
	u32 sh_link;
	u32 sh_info;
	u64 sh_addralign;
	u64 sh_entsize;
};

struct elf64_sym {
	u32 st_name;
	u8 st_info;
	u8 st_other;
	u16 st_shndx;
	u64 st_value;
	u64 st_size;
};

constexpr u32 SHT_SYMTAB = 2;

template <typename T>
bool read_at(const u8* base, size_t len, u64 off, T* out)
{
	if (off > len || sizeof(T) > len - off)
		return false;
	std::memcpy(out, base + off, sizeof(T));
	return true;
}

template <typename T>
void put(std::vector<u8>& v, size_t off, T value)
{
	std::memcpy(v.data() + off, &value, sizeof(T));
}

bool valid_elf(const u8* elf, size_t len, boot::elf64_ehdr* eh)
{
	return read_at(elf, len, 0, eh) && boot::elf_magic_ok(*eh) && eh->e_ident[4] == 2;
}

struct symbol_table {
	const u8* elf;
	size_t len;
	elf64_shdr symtab;
	elf64_shdr strtab;

	bool find(const char* name, u64* value) const
	{
		for (u64 off = 0; off + sizeof(elf64_sym) <= symtab.sh_size; off += sizeof(elf64_sym)) {
			elf64_sym sym;
			if (!read_at(elf, len, symtab.sh_offset + off, &sym))
				return false;
			u64 name_off = strtab.sh_offset + sym.st_name;
			size_t name_len = std::strlen(name);
			if (name_off + name_len + 1 > len || sym.st_name >= strtab.sh_size)
				continue;
			if (!std::memcmp(elf + name_off, name, name_len + 1)) {
				*value = sym.st_value;
				return true;
			}
		}
		return false;
	}
};

bool find_symtab(const u8* elf, size_t len, symbol_table* t)
{
	boot::elf64_ehdr eh;
	if (!valid_elf(elf, len, &eh))
		return false;
	for (u32 i = 0; i < eh.e_shnum; i++) {
		elf64_shdr sh;
		if (!read_at(elf, len, eh.e_shoff + u64(i) * sizeof(sh), &sh))
			return false;
		if (sh.sh_type != SHT_SYMTAB)
			continue;
		elf64_shdr str;
		if (!read_at(elf, len, eh.e_shoff + u64(sh.sh_link) * sizeof(str), &str))
			return false;
		*t = {elf, len, sh, str};
		return true;
	}
	return false;
}

void write_pe_headers(std::vector<u8>& img, const pm_symbols& s)
{
	img[0] = 'M';
	img[1] = 'Z';
	put<u32>(img, DOS_MAGIC_OFFSET, DOS_EXTRA_MAGIC);
	put<u32>(img, 0x3c, PE_OFFSET);
	std::memcpy(&img[PE_OFFSET], "PE\0\0", 4);

	put<u16>(img, COFF_OFFSET + 0, 0x8664);            // Machine
	put<u16>(img, COFF_OFFSET + 2, SECTION_COUNT);     // NumberOfSections
	put<u32>(img, COFF_OFFSET + 4, 0);                 // TimeDateStamp
	put<u32>(img, COFF_OFFSET + 8, 0);                 // PointerToSymbolTable
	put<u32>(img, COFF_OFFSET + 12, 1);                // NumberOfSymbols
	put<u16>(img, COFF_OFFSET + 16, OPT_HEADER_SIZE);  // SizeOfOptionalHeader
	put<u16>(img, COFF_OFFSET + 18, 0x0206);           // Characteristics

	const u32 o = OPT_HEADER_OFFSET;
	const u32 data_rva = SETUP_SIZE + static_cast<u32>(s.data);
	put<u16>(img, o + 0, 0x20b);                               // PE32+
	img[o + 2] = 0x02;                                         // linker version
	img[o + 3] = 0x14;
	put<u32>(img, o + 4, static_cast<u32>(s.data));            // SizeOfCode
	put<u32>(img, o + 8, static_cast<u32>(s.end - s.data));    // SizeOfInitializedData
	put<u32>(img, o + 12, 0);                                  // SizeOfUninitializedData
	put<u32>(img, o + 16, s.pe_entry ? static_cast<u32>(SETUP_SIZE + s.pe_entry) : 0);
	put<u32>(img, o + 20, SETUP_SIZE);                         // BaseOfCode
	put<u64>(img, o + 24, 0);                                  // ImageBase
	put<u32>(img, o + 32, SECTION_ALIGNMENT);
	put<u32>(img, o + 36, FILE_ALIGNMENT);
	put<u16>(img, o + 44, 3);                                  // MajorImageVersion
	put<u32>(img, o + 56, static_cast<u32>(SETUP_SIZE + s.end)); // SizeOfImage
	put<u32>(img, o + 60, SECTION_ALIGNMENT);                  // SizeOfHeaders
	put<u32>(img, o + 64, 0);                                  // CheckSum
	put<u16>(img, o + 68, 10);                                 // EFI application
	put<u16>(img, o + 70, 0x0100);                             // NX compatible
	put<u32>(img, o + 108, 6);                                 // NumberOfRvaAndSizes

	struct section {
		const char* name;
		u32 vsize, rva, raw_size, raw_ptr, flags;
	};
	const section sections[SECTION_COUNT] = {
		{".setup", SETUP_SIZE - SETUP_SECTION_RVA, SETUP_SECTION_RVA,
		 SETUP_SIZE - SETUP_SECTION_RVA, SETUP_SECTION_RVA, 0x42000040},
		{".text", static_cast<u32>(s.data), SETUP_SIZE, static_cast<u32>(s.data), SETUP_SIZE,
		 0x60000020},
		{".data", static_cast<u32>(s.end - s.data), data_rva, static_cast<u32>(s.bss - s.data),
		 data_rva, 0xc0000040},
	};
	for (u32 i = 0; i < SECTION_COUNT; i++) {
		const u32 sh = SECTION_TABLE_OFFSET + i * SECTION_HEADER_SIZE;
		std::strncpy(reinterpret_cast<char*>(&img[sh]), sections[i].name, 8);
		put<u32>(img, sh + 8, sections[i].vsize);
		put<u32>(img, sh + 12, sections[i].rva);
		put<u32>(img, sh + 16, sections[i].raw_size);
		put<u32>(img, sh + 20, sections[i].raw_ptr);
		put<u32>(img, sh + 36, sections[i].flags);
	}
	std::fill(img.begin() + FILLER_START, img.begin() + SETUP_HEADER_OFFSET, 0xff);
}

void write_setup_header(std::vector<u8>& img, const pm_symbols& s)
{
	setup_header hdr;
	std::memcpy(&hdr, &img[SETUP_HEADER_OFFSET], sizeof(hdr));
	hdr.setup_sects = SETUP_SECTS;
	hdr.syssize = static_cast<u32>(s.bss / 16);
	hdr.payload_offset = static_cast<u32>(s.input_data);
	hdr.payload_length = static_cast<u32>(s.input_len);
	hdr.init_size = image_init_size(s.end, s.input_len, s.output_len, {s.kernel_total_size, s.kernel_file_end});
	hdr.kernel_info_offset = static_cast<u32>(s.kernel_info);
	if (s.handover_entry) {
		hdr.handover_offset = static_cast<u32>(s.handover_entry - 0x200);
		hdr.xloadflags |= XLF_EFI_HANDOVER_64;
	} else {
		hdr.handover_offset = 0;
		hdr.xloadflags &= ~XLF_EFI_HANDOVER_64;
	}
	std::memcpy(&img[SETUP_HEADER_OFFSET], &hdr, sizeof(hdr));
}

} // namespace

const char* read_pm_symbols(const u8* elf, size_t len, pm_symbols* out)
{
	symbol_table t;
	if (!find_symtab(elf, len, &t))
		return "not an ELF64 file with a symbol table";
	struct required {
		const char* name;
		u64* value;
	};
	u64 input_len_at, output_len_at, total_size_at;
	const required needed[] = {
		{"_data", &out->data},
		{"_bss", &out->bss},
		{"_end", &out->end},
		{"input_data", &out->input_data},
		{"kernel_info", &out->kernel_info},
		{"z_input_len", &input_len_at},
		{"z_output_len", &output_len_at},
		{"z_kernel_total_size", &total_size_at},
	};
	for (const required& r : needed) {
		if (!t.find(r.name, r.value))
			return "a required symbol is missing";
	}
	out->pe_entry = 0;
	out->handover_entry = 0;
	t.find("pe_entry", &out->pe_entry);
	t.find("handover_entry", &out->handover_entry);

	// The three sizes are read from the allocated sections through the program headers.
	boot::elf64_ehdr eh;
	valid_elf(elf, len, &eh);
	auto value_at = [&](u64 addr, u64* v) {
		for (u32 i = 0; i < eh.e_phnum; i++) {
			boot::elf64_phdr ph;
			if (!read_at(elf, len, eh.e_phoff + u64(i) * sizeof(ph), &ph))
				return false;
			if (ph.p_type == boot::PT_LOAD && addr >= ph.p_vaddr &&
			    addr + 8 <= ph.p_vaddr + ph.p_filesz)
				return read_at(elf, len, ph.p_offset + (addr - ph.p_vaddr), v);
		}
		return false;
	};
	if (!value_at(input_len_at, &out->input_len) || !value_at(output_len_at, &out->output_len) ||
	    !value_at(total_size_at, &out->kernel_total_size))
		return "cannot read the payload sizes";
	// A build number only, with no bytes in the image: an absolute symbol.
	if (!t.find("z_kernel_file_end", &out->kernel_file_end))
		return "a required symbol is missing";
	return nullptr;
}

const char* kernel_extent_of(const u8* elf, size_t len, kernel_extent* out)
{
	boot::elf64_ehdr eh;
	if (!valid_elf(elf, len, &eh))
		return "not an ELF64 file";
	u64 end = 0, file_end = 0;
	for (u32 i = 0; i < eh.e_phnum; i++) {
		boot::elf64_phdr ph;
		if (!read_at(elf, len, eh.e_phoff + u64(i) * sizeof(ph), &ph))
			return "program headers lie outside the file";
		if (!boot::segment_placed(ph))
			continue;
		if (ph.p_paddr < LOAD_PHYSICAL_ADDR)
			return "a LOAD segment lies below the load address";
		end = std::max(end, ph.p_paddr + ph.p_memsz);
		file_end = std::max(file_end, ph.p_paddr + ph.p_filesz);
	}
	if (!end)
		return "no LOAD segment with contents";
	out->footprint = end - LOAD_PHYSICAL_ADDR;
	out->file_end = file_end - LOAD_PHYSICAL_ADDR;
	return nullptr;
}

const char* mark_segment_alignment(std::vector<u8>& elf)
{
	boot::elf64_ehdr eh;
	if (!valid_elf(elf.data(), elf.size(), &eh))
		return "not an ELF64 file";
	for (u32 i = 0; i < eh.e_phnum; i++) {
		const u64 at = eh.e_phoff + u64(i) * sizeof(boot::elf64_phdr);
		boot::elf64_phdr ph;
		if (!read_at(elf.data(), elf.size(), at, &ph))
			return "program headers lie outside the file";
		if (!boot::segment_placed(ph))
			continue;
		if (ph.p_paddr % MIN_KERNEL_ALIGN || ph.p_vaddr % MIN_KERNEL_ALIGN)
			return "a LOAD segment does not start on a 2 MiB boundary";
		ph.p_align = MIN_KERNEL_ALIGN;
		std::memcpy(elf.data() + at, &ph, sizeof(ph));
	}
	return nullptr;
}

u32 image_init_size(u64 image_span, u64 input_len, u64 output_len, const kernel_extent& kernel)
{
	u64 margin = output_len + (output_len >> 8) + EXTRACT_MARGIN_EXTRA;
	margin = margin > input_len ? margin - input_len : 0;
	margin = (margin + 4095) & ~u64(4095);
	// The image's copy must stay page aligned.
	u64 size = std::max({kernel.footprint, kernel.file_end + image_span, image_span + margin});
	return static_cast<u32>((size + 4095) & ~u64(4095));
}

u32 image_crc(const u8* data, size_t len)
{
	u32 crc = 0xffffffff;
	for (size_t i = 0; i < len; i++) {
		crc ^= data[i];
		for (int b = 0; b < 8; b++)
			crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
	}
	return crc;
}

const char* assemble_image(const std::vector<u8>& setup, const std::vector<u8>& pm,
			   const pm_symbols& syms, std::vector<u8>* image)
{
	if (setup.size() > SETUP_SIZE)
		return "the real-mode setup is larger than its 31 sectors";
	if (setup.size() < SETUP_HEADER_OFFSET + sizeof(setup_header))
		return "the real-mode setup has no setup header";
	if (syms.bss % FILE_ALIGNMENT || syms.data % SECTION_ALIGNMENT)
		return "the protected-mode part is not laid out on file/section boundaries";
	if (pm.size() != syms.bss)
		return "the protected-mode part does not end where its zero-initialised area starts";
	u32 mark;
	std::memcpy(&mark, pm.data() + pm.size() - 8, sizeof(mark));
	if (mark != IMAGE_END_MAGIC)
		return "the protected-mode part does not end with its end mark and the CRC word";

	std::vector<u8>& img = *image;
	img.assign(SETUP_SIZE + syms.bss, 0);
	std::copy(setup.begin(), setup.end(), img.begin());
	std::copy(pm.begin(), pm.end(), img.begin() + SETUP_SIZE);
	write_pe_headers(img, syms);
	write_setup_header(img, syms);
	put<u32>(img, img.size() - 4, image_crc(img.data(), img.size() - 4));
	return nullptr;
}

} // namespace tarvo::zippet
