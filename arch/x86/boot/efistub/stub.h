// The firmware stub: runs while the firmware's boot services are available,
// prepares boot_params, places and unpacks the kernel, leaves boot services
// and enters the kernel.
#pragma once

#include "efi.h"

namespace tarvo {
struct boot_params;
struct screen_info;
}

namespace tarvo::efi {

// Stub-wide state, set at entry. Single processor, no locking.
struct stub_state {
	efi_handle image;
	efi_system_table* systab;
	efi_loaded_image* loaded_image;
	boot_params* bp;
	efi_dxe_services_table* dxe;              // null when absent or invalid
	efi_memory_attribute_protocol* memattr;   // null when absent
	u64 trampoline;                           // 5-level switch page pair, 0 until allocated
	bool boot_services_ended;                 // no boot service may be called once set
};
extern stub_state stub;

inline efi_boot_services* bs() { return stub.systab->boottime; }
inline efi_runtime_services* rt() { return stub.systab->runtime; }

template <typename T>
inline T* to_ptr(u64 addr)
{
	return reinterpret_cast<T*>(static_cast<unsigned long>(addr));
}

inline u64 to_addr(const void* p) { return reinterpret_cast<unsigned long>(p); }

// --- entry ---------------------------------------------------------------
// The common path of both entries; does not return.
[[noreturn]] void efi_stub_entry(efi_handle handle, efi_system_table* systab, boot_params* bp);
void* find_config_table(const efi_guid& guid);
[[nodiscard]] efi_status adjust_memory_protection(u64 start, u64 size);
void stub_decompress_error(const char* message);
[[noreturn]] void stub_exit(efi_handle handle, efi_status status);

// --- 5-level paging -------------------------------------------------------
[[nodiscard]] efi_status efi_setup_5level_paging();
void switch_to_4level();

// --- memory ---------------------------------------------------------------
struct boot_memmap_record {
	u64 memory_map_size;
	u64 descriptor_size;
	u32 descriptor_version;
	u32 pad;
	u64 map_key;
	u64 buffer_size;
	u8 map[];
};
static_assert(__builtin_offsetof(boot_memmap_record, map) == 40);

constexpr u64 MEMMAP_SPARE_SLOTS = 32;
constexpr u32 E820_TABLE_ENTRIES = 128;

inline efi_memory_desc* memmap_desc(const boot_memmap_record* m, u64 i)
{
	return reinterpret_cast<efi_memory_desc*>(const_cast<u8*>(m->map) + i * m->descriptor_size);
}

[[nodiscard]] efi_status get_memory_map(boot_memmap_record** out, bool install);
void free_memory_map(boot_memmap_record* m, bool installed);
[[nodiscard]] efi_status allocate_pages_below(u64 size, u64* out, u64 highest);
void stub_free_pages(u64 size, u64 address);
[[nodiscard]] efi_status slot_alloc(u64 size, u64 align, u64 random, u32 type, u64 lowest, u64 highest,
				    u64* out);
[[nodiscard]] efi_status allocate_pool(u32 type, u64 size, void** out);
void free_pool(void* p);

using exit_callback = efi_status (*)(boot_memmap_record* map, void* context);
[[nodiscard]] efi_status exit_boot(boot_params* bp, efi_handle handle);
[[nodiscard]] efi_status exit_boot_services_retry(efi_handle handle, void* context, exit_callback cb);
efi_status fill_efi_info(boot_memmap_record* map, void* context);
[[nodiscard]] efi_status convert_memory_map(boot_params* bp, u8* extension, u64 extension_size);

// --- initial RAM disk, measurement ----------------------------------------
struct initrd_table {
	u64 base;
	u64 size;
};
[[nodiscard]] efi_status fetch_initrd(efi_loaded_image* image, u64 soft_limit, u64 hard_limit,
				      initrd_table** out);
[[nodiscard]] efi_status load_files_from_option(efi_loaded_image* image, const char16_t* option,
						u64 option_bytes, u64 soft_limit, u64 hard_limit,
						u64* out_address, u64* out_size);
efi_status measure_tagged_event(u64 address, u64 size, int index);
void save_tpm_event_log();
void enable_reset_attack_mitigation();

// --- graphics ---------------------------------------------------------------
void init_graphics_output(boot_params* bp);

// --- options, console, firmware information --------------------------------
char* convert_load_options(efi_loaded_image* image, u32* out_length);
void apply_load_option_quirk(const void** options, u32* size);
[[nodiscard]] efi_status parse_stub_options(const char* cmdline);
// True when the comma-separated list has an element equal to word (the
// library's option_list_has).
bool option_list_contains(const char* list, const char* word);

// Not checked as printf: "%ls" takes UTF-16 text here.
int stub_printk(const char* fmt, ...);
void stub_puts(const char* text);
void stub_puts16(const char16_t* text);
// The decompressor's serial console ("earlyprintk=", "console="): where the
// stub's messages go once the firmware's console is gone.
void stub_early_console();
int stub_vsnprintf(char* buf, u64 size, const char* fmt, va_list args);
int stub_snprintf(char* buf, u64 size, const char* fmt, ...);
[[nodiscard]] efi_status wait_for_key(u64 microseconds, efi_input_key* key);

u8 get_secure_boot_mode();
void install_random_seed();
efi_smbios_record* find_smbios_record(u8 type);
const char* smbios_string(const efi_smbios_record* record, const u8* number);
void apply_apple_quirk();
void preserve_pci_roms(boot_params* bp);
void disable_bridge_busmaster();

// Handle buffer of every handle carrying a protocol (pool memory), or an error.
[[nodiscard]] efi_status locate_handles(const efi_guid& protocol, efi_handle** out, u64* count);

// Appends a record at the end of boot_params' setup_data chain.
void append_setup_data(boot_params* bp, u64 record);

// Message levels: the byte 1 and the level digit lead the format.
#define STUB_LEVEL(n) "\001" #n
#define stub_err(fmt, ...) stub_printk(STUB_LEVEL(3) "ERROR: " fmt, ##__VA_ARGS__)
#define stub_warn(fmt, ...) stub_printk(STUB_LEVEL(4) "WARNING: " fmt, ##__VA_ARGS__)
#define stub_info(fmt, ...) stub_printk(STUB_LEVEL(6) fmt, ##__VA_ARGS__)

} // namespace tarvo::efi
