// The initial RAM disk: from a LoadFile2 provider on the initrd media device
// path, or from the files that "initrd=" options name.
#include "guids.h"
#include "options.h"
#include "stub.h"

namespace tarvo::efi {

namespace {

struct [[gnu::packed]] initrd_media_path {
	efi_device_path vendor;
	efi_guid guid;
	efi_device_path end;
};

constexpr initrd_media_path INITRD_MEDIA_PATH = {
	{4, 3, sizeof(efi_device_path) + sizeof(efi_guid)}, INITRD_MEDIA_GUID, {0x7f, 0xff, 4}};

constexpr char16_t INITRD_OPTION[] = u"initrd=";
constexpr u64 NAME_MAX_CHARS = 255;
constexpr u64 FILE_PATH_MAX_BYTES = 512;
constexpr u64 FILE_INFO_BUFFER = 0x250;
constexpr u64 READ_CHUNK = 1 << 20;
constexpr u8 MEDIA_DEVICE_PATH = 4, MEDIA_FILEPATH_DP = 4;

// Files read so far: one block, concatenated in command-line order.
struct file_block {
	u64 base;
	u64 allocated;
	u64 total;
};

efi_status load_from_device_path(u64 hard_limit, u64* base, u64* size)
{
	efi_device_path* dp = const_cast<efi_device_path*>(&INITRD_MEDIA_PATH.vendor);
	efi_handle handle;
	efi_status status = bs()->locate_device_path(&LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
	if (efi_failed(status))
		return status;
	void* p;
	status = bs()->handle_protocol(handle, &LOAD_FILE2_PROTOCOL_GUID, &p);
	if (efi_failed(status))
		return status;
	auto* lf2 = static_cast<efi_load_file2_protocol*>(p);
	// The provider is given what the handle's own path leaves over.
	u64 n = 0;
	if (lf2->load_file(lf2, dp, false, &n, nullptr) != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;
	u64 addr = 0;
	if (n) {
		status = allocate_pages_below(n, &addr, hard_limit);
		if (efi_failed(status))
			return status;
	}
	status = lf2->load_file(lf2, dp, false, &n, to_ptr<void>(addr));
	if (efi_failed(status)) {
		stub_free_pages(n, addr);
		return EFI_LOAD_ERROR;
	}
	*base = addr;
	*size = n;
	return EFI_SUCCESS;
}

// The next name after an option match at s[i]; its length (0 ends the scan).
u64 next_file_name(const char16_t* s, u64 chars, u64* i, const char16_t* option, u64 option_chars,
		   char16_t* name)
{
	for (; *i + option_chars <= chars; (*i)++) {
		if (__builtin_memcmp(s + *i, option, option_chars * sizeof(char16_t)))
			continue;
		*i += option_chars;
		while (*i < chars && (s[*i] == u'/' || s[*i] == u'\\'))
			(*i)++;
		u64 n = 0;
		while (*i < chars && n < NAME_MAX_CHARS && s[*i] && s[*i] != u'\n' && s[*i] != u' ')
			name[n++] = s[(*i)++];
		name[n] = 0;
		return n;
	}
	return 0;
}

efi_status open_volume_on(efi_handle handle, efi_file_protocol** root)
{
	void* p;
	efi_status status = bs()->handle_protocol(handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &p);
	if (efi_failed(status)) {
		stub_err("Failed to handle fs_proto\n");
		return status;
	}
	auto* fs = static_cast<efi_simple_file_system_protocol*>(p);
	status = fs->open_volume(fs, root);
	if (efi_failed(status))
		stub_err("Failed to open volume\n");
	return status;
}

// The volume a name lives on: a device path given as text, or else the
// device this image was loaded from. The name may become the path's file part.
efi_status open_volume_for(efi_loaded_image* image, char16_t* name, efi_file_protocol** root)
{
	static efi_device_path_from_text_protocol* text_proto;
	static bool looked_up;
	if (!looked_up) {
		looked_up = true;
		void* p = nullptr;
		if (!efi_failed(bs()->locate_protocol(&DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &p)))
			text_proto = static_cast<efi_device_path_from_text_protocol*>(p);
	}
	efi_device_path* path = text_proto ? text_proto->convert_text_to_device_path(name) : nullptr;
	efi_device_path* rest = path;
	efi_handle handle;
	if (path && !efi_failed(bs()->locate_device_path(&SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle))) {
		efi_status status = EFI_SUCCESS;
		if (rest->type != MEDIA_DEVICE_PATH || rest->sub_type != MEDIA_FILEPATH_DP) {
			stub_warn("Unexpected device path node type: (%x, %x)\n", rest->type, rest->sub_type);
			status = EFI_LOAD_ERROR;
		} else {
			u64 bytes = rest->length - sizeof(efi_device_path);
			if (bytes > FILE_PATH_MAX_BYTES)
				bytes = FILE_PATH_MAX_BYTES;
			if (bytes > NAME_MAX_CHARS * sizeof(char16_t))
				bytes = NAME_MAX_CHARS * sizeof(char16_t);
			__builtin_memcpy(name, rest + 1, bytes);
			name[bytes / sizeof(char16_t)] = 0;
			void* p;
			status = bs()->handle_protocol(handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &p);
			if (!efi_failed(status)) {
				auto* fs = static_cast<efi_simple_file_system_protocol*>(p);
				status = fs->open_volume(fs, root);
			}
			if (efi_failed(status))
				stub_err("Failed to open volume\n");
		}
		free_pool(path);
		return status;
	}
	free_pool(path);
	return open_volume_on(image->device_handle, root);
}

efi_status grow_block(file_block* b, u64 size, u64 soft, u64 hard)
{
	if (b->total + size <= b->allocated)
		return EFI_SUCCESS;
	if (size > ~0ULL - b->total - EFI_PAGE_SIZE)
		return EFI_OUT_OF_RESOURCES; // sizes from the file system that cannot be added
	const u64 want = b->total + size;
	u64 addr = 0;
	efi_status status;
	if (soft < hard) {
		status = allocate_pages_below(want, &addr, soft);
		if (status == EFI_OUT_OF_RESOURCES)
			status = allocate_pages_below(want, &addr, hard);
	} else {
		status = allocate_pages_below(want, &addr, hard);
	}
	if (efi_failed(status)) {
		stub_err("Failed to allocate memory for files\n");
		return status;
	}
	if (b->allocated) {
		__builtin_memcpy(to_ptr<void>(addr), to_ptr<const void>(b->base), b->total);
		stub_free_pages(b->allocated, b->base);
	}
	b->base = addr;
	b->allocated = efi_size_to_pages(want) * EFI_PAGE_SIZE;
	return EFI_SUCCESS;
}

efi_status read_file(efi_file_protocol* file, u8* dst, u64 size)
{
	const u64 chunk = stub_opts.nochunk ? size : READ_CHUNK;
	while (size) {
		u64 n = size < chunk ? size : chunk;
		efi_status status = file->read(file, &n, dst);
		if (efi_failed(status) || !n) {
			stub_err("Failed to read file\n");
			return efi_failed(status) ? status : EFI_LOAD_ERROR;
		}
		dst += n;
		size -= n;
	}
	return EFI_SUCCESS;
}

efi_status load_one_file(efi_loaded_image* image, char16_t* name, file_block* b, u64 soft, u64 hard)
{
	efi_file_protocol* root;
	efi_status status = open_volume_for(image, name, &root);
	if (efi_failed(status))
		return status;
	for (char16_t* c = name; *c; c++) {
		if (*c == u'/')
			*c = u'\\';
	}
	efi_file_protocol* file;
	status = root->open(root, &file, name, EFI_FILE_MODE_READ, 0);
	root->close(root);
	if (efi_failed(status)) {
		stub_err("Failed to open file: %ls\n", name);
		return status;
	}
	alignas(8) u8 info_buf[FILE_INFO_BUFFER];
	u64 info_size = sizeof(info_buf);
	status = file->get_info(file, &FILE_INFO_GUID, &info_size, info_buf);
	if (efi_failed(status)) {
		stub_err("Failed to get file info\n");
	} else {
		const u64 size = reinterpret_cast<efi_file_info*>(info_buf)->file_size;
		status = grow_block(b, size, soft, hard);
		if (!efi_failed(status))
			status = read_file(file, to_ptr<u8>(b->base + b->total), size);
		if (!efi_failed(status))
			b->total += size;
	}
	file->close(file);
	return status;
}

} // namespace

efi_status load_files_from_option(efi_loaded_image* image, const char16_t* option, u64 option_bytes,
				  u64 soft_limit, u64 hard_limit, u64* out_address, u64* out_size)
{
	if (!out_address || !out_size)
		return EFI_INVALID_PARAMETER;
	const void* options = image->load_options;
	u32 size = image->load_options_size;
	apply_load_option_quirk(&options, &size);
	const char16_t* s = static_cast<const char16_t*>(options);
	const u64 chars = s ? size / sizeof(char16_t) : 0;

	file_block b = {};
	char16_t name[NAME_MAX_CHARS + 1];
	for (u64 i = 0; next_file_name(s, chars, &i, option, option_bytes / sizeof(char16_t), name);) {
		efi_status status = load_one_file(image, name, &b, soft_limit, hard_limit);
		if (efi_failed(status)) {
			stub_free_pages(b.allocated, b.base);
			return status;
		}
	}
	if (!b.total) {
		stub_free_pages(b.allocated, b.base);
		return EFI_NOT_READY;
	}
	*out_address = b.base;
	*out_size = b.total;
	return EFI_SUCCESS;
}

efi_status fetch_initrd(efi_loaded_image* image, u64 soft_limit, u64 hard_limit, initrd_table** out)
{
	if (stub_opts.noinitrd)
		return EFI_SUCCESS;
	u64 base = 0, size = 0;
	efi_status status = load_from_device_path(hard_limit, &base, &size);
	if (!efi_failed(status)) {
		stub_info("Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\n");
		if (size && !efi_failed(measure_tagged_event(base, size, 0)))
			stub_info("Measured initrd data into PCR 9\n");
	} else if (status == EFI_NOT_FOUND) {
		if (!image)
			return EFI_SUCCESS;
		status = load_files_from_option(image, INITRD_OPTION, sizeof(INITRD_OPTION) - sizeof(char16_t),
						soft_limit, hard_limit, &base, &size);
		if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
			return EFI_SUCCESS;
		if (!efi_failed(status))
			stub_info("Loaded initrd from command line option\n");
	}
	if (!efi_failed(status)) {
		initrd_table* t;
		status = allocate_pool(EFI_LOADER_DATA, sizeof(*t), reinterpret_cast<void**>(&t));
		if (!efi_failed(status)) {
			*t = {base, size};
			status = bs()->install_configuration_table(&INITRD_MEDIA_GUID, t);
			if (efi_failed(status))
				free_pool(t);
			else if (out)
				*out = t;
		}
		if (efi_failed(status))
			stub_free_pages(size, base);
	}
	if (efi_failed(status))
		stub_err("Failed to load initrd: 0x%lx\n", status);
	return status;
}

} // namespace tarvo::efi
