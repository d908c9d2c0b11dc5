// The UEFI records and protocol tables the firmware stub calls, in the
// layout the UEFI standard gives for x64 (Microsoft calling convention for
// every firmware function).
#pragma once

#include <tarvo/types.h>

#define EFIAPI __attribute__((ms_abi))

namespace tarvo::efi {

using efi_status = unsigned long;
using efi_handle = void*;
using efi_event = void*;

constexpr efi_status EFI_ERROR_BIT = 1UL << 63;
constexpr efi_status efi_error_code(unsigned long code) { return EFI_ERROR_BIT | code; }

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error_code(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error_code(3);
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr efi_status EFI_NOT_READY = efi_error_code(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error_code(7);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr efi_status EFI_NOT_FOUND = efi_error_code(14);
constexpr efi_status EFI_TIMEOUT = efi_error_code(18);

constexpr bool efi_failed(efi_status s) { return s & EFI_ERROR_BIT; }

// A GUID in its in-memory byte order: three little-endian fields, then 8 bytes.
struct efi_guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};
static_assert(sizeof(efi_guid) == 16);

inline bool guid_equal(const efi_guid& x, const efi_guid& y)
{
	return __builtin_memcmp(&x, &y, sizeof(x)) == 0;
}

struct efi_table_header {
	u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL; // "IBI SYST"
constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;     // "DXE_SERV"

// Memory types.
enum : u32 {
	EFI_RESERVED_TYPE = 0,
	EFI_LOADER_CODE = 1,
	EFI_LOADER_DATA = 2,
	EFI_BOOT_SERVICES_CODE = 3,
	EFI_BOOT_SERVICES_DATA = 4,
	EFI_RUNTIME_SERVICES_CODE = 5,
	EFI_RUNTIME_SERVICES_DATA = 6,
	EFI_CONVENTIONAL_MEMORY = 7,
	EFI_UNUSABLE_MEMORY = 8,
	EFI_ACPI_RECLAIM_MEMORY = 9,
	EFI_ACPI_MEMORY_NVS = 10,
	EFI_MEMORY_MAPPED_IO = 11,
	EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
	EFI_PAL_CODE = 13,
	EFI_PERSISTENT_MEMORY = 14,
	EFI_UNACCEPTED_MEMORY = 15,
};

// Memory attributes.
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

enum : u32 { EFI_ALLOCATE_ANY_PAGES = 0, EFI_ALLOCATE_MAX_ADDRESS = 1, EFI_ALLOCATE_ADDRESS = 2 };
enum : u32 { EFI_LOCATE_BY_PROTOCOL = 2 };

struct efi_memory_desc {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc) == 40);

constexpr u64 EFI_PAGE_SIZE = 4096;
constexpr u64 efi_size_to_pages(u64 size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

struct efi_config_table {
	efi_guid guid;
	u64 table;
};

struct efi_device_path {
	u8 type;
	u8 sub_type;
	u16 length;
} __attribute__((packed));

struct efi_input_key {
	u16 scan_code;
	char16_t unicode_char;
};

struct efi_simple_text_input {
	efi_status(EFIAPI* reset)(efi_simple_text_input*, bool);
	efi_status(EFIAPI* read_keystroke)(efi_simple_text_input*, efi_input_key*);
	efi_event wait_for_key;
};

struct efi_simple_text_output {
	efi_status(EFIAPI* reset)(efi_simple_text_output*, bool);
	efi_status(EFIAPI* output_string)(efi_simple_text_output*, const char16_t*);
	void* test_string;
	void* query_mode;
	void* set_mode;
	void* set_attribute;
	void* clear_screen;
	void* set_cursor_position;
	void* enable_cursor;
	void* mode;
};

struct efi_boot_services {
	efi_table_header hdr;
	void* raise_tpl;
	void* restore_tpl;
	efi_status(EFIAPI* allocate_pages)(u32 type, u32 mem_type, u64 pages, u64* addr);
	efi_status(EFIAPI* free_pages)(u64 addr, u64 pages);
	efi_status(EFIAPI* get_memory_map)(u64* size, efi_memory_desc* map, u64* key, u64* desc_size,
					  u32* desc_version);
	efi_status(EFIAPI* allocate_pool)(u32 mem_type, u64 size, void** buffer);
	efi_status(EFIAPI* free_pool)(void* buffer);
	efi_status(EFIAPI* create_event)(u32 type, u64 tpl, void* notify, void* context, efi_event* event);
	efi_status(EFIAPI* set_timer)(efi_event event, u32 type, u64 trigger);
	efi_status(EFIAPI* wait_for_event)(u64 count, efi_event* events, u64* index);
	void* signal_event;
	efi_status(EFIAPI* close_event)(efi_event event);
	void* check_event;
	void* install_protocol_interface;
	void* reinstall_protocol_interface;
	void* uninstall_protocol_interface;
	efi_status(EFIAPI* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** iface);
	void* reserved;
	void* register_protocol_notify;
	efi_status(EFIAPI* locate_handle)(u32 search, const efi_guid* protocol, void* key, u64* size,
					 efi_handle* buffer);
	efi_status(EFIAPI* locate_device_path)(const efi_guid* protocol, efi_device_path** path,
					      efi_handle* device);
	efi_status(EFIAPI* install_configuration_table)(const efi_guid* guid, void* table);
	void* load_image;
	void* start_image;
	efi_status(EFIAPI* exit)(efi_handle image, efi_status status, u64 data_size, char16_t* data);
	void* unload_image;
	efi_status(EFIAPI* exit_boot_services)(efi_handle image, u64 map_key);
	void* get_next_monotonic_count;
	efi_status(EFIAPI* stall)(u64 microseconds);
	void* set_watchdog_timer;
	void* connect_controller;
	efi_status(EFIAPI* disconnect_controller)(efi_handle controller, efi_handle driver, efi_handle child);
	void* open_protocol;
	void* close_protocol;
	void* open_protocol_information;
	void* protocols_per_handle;
	void* locate_handle_buffer;
	efi_status(EFIAPI* locate_protocol)(const efi_guid* protocol, void* registration, void** iface);
	void* install_multiple_protocol_interfaces;
	void* uninstall_multiple_protocol_interfaces;
	void* calculate_crc32;
	void* copy_mem;
	void* set_mem;
	void* create_event_ex;
};

constexpr u32 EFI_EVT_TIMER = 0x80000000;
constexpr u32 EFI_TIMER_RELATIVE = 2;

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct efi_runtime_services {
	efi_table_header hdr;
	void* get_time;
	void* set_time;
	void* get_wakeup_time;
	void* set_wakeup_time;
	void* set_virtual_address_map;
	void* convert_pointer;
	efi_status(EFIAPI* get_variable)(const char16_t* name, const efi_guid* vendor, u32* attr,
					u64* size, void* data);
	void* get_next_variable;
	efi_status(EFIAPI* set_variable)(const char16_t* name, const efi_guid* vendor, u32 attr,
					u64 size, const void* data);
	void* get_next_high_mono_count;
	void* reset_system;
	void* update_capsule;
	void* query_capsule_caps;
	void* query_variable_info;
};

struct efi_system_table {
	efi_table_header hdr;
	const char16_t* fw_vendor;
	u32 fw_revision;
	efi_handle con_in_handle;
	efi_simple_text_input* con_in;
	efi_handle con_out_handle;
	efi_simple_text_output* con_out;
	efi_handle stderr_handle;
	void* std_err;
	efi_runtime_services* runtime;
	efi_boot_services* boottime;
	u64 nr_tables;
	efi_config_table* tables;
};
static_assert(__builtin_offsetof(efi_system_table, nr_tables) == 0x68);
static_assert(__builtin_offsetof(efi_system_table, tables) == 0x70);

struct efi_loaded_image {
	u32 revision;
	efi_handle parent;
	efi_system_table* system_table;
	efi_handle device_handle;
	efi_device_path* file_path;
	void* reserved;
	u32 load_options_size;
	void* load_options;
	void* image_base;
	u64 image_size;
	u32 image_code_type;
	u32 image_data_type;
	void* unload;
};

// Global coherency domain descriptor of the DXE services.
enum : u32 { EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2 };

struct efi_gcd_memory_space_desc {
	u64 base_address;
	u64 length;
	u64 capabilities;
	u64 attributes;
	u32 gcd_memory_type;
	efi_handle image_handle;
	efi_handle device_handle;
};

struct efi_dxe_services_table {
	efi_table_header hdr;
	void* add_memory_space;
	void* allocate_memory_space;
	void* free_memory_space;
	void* remove_memory_space;
	efi_status(EFIAPI* get_memory_space_descriptor)(u64 address, efi_gcd_memory_space_desc* desc);
	efi_status(EFIAPI* set_memory_space_attributes)(u64 base, u64 length, u64 attributes);
};

struct efi_memory_attribute_protocol {
	efi_status(EFIAPI* get_memory_attributes)(efi_memory_attribute_protocol*, u64 base, u64 len, u64* attr);
	efi_status(EFIAPI* set_memory_attributes)(efi_memory_attribute_protocol*, u64 base, u64 len, u64 attr);
	efi_status(EFIAPI* clear_memory_attributes)(efi_memory_attribute_protocol*, u64 base, u64 len, u64 attr);
};

struct efi_memory_accept_protocol {
	efi_status(EFIAPI* allow_unaccepted_memory)(efi_memory_accept_protocol*);
};

struct efi_graphics_pixel_bitmask {
	u32 red_mask, green_mask, blue_mask, reserved_mask;
};

enum : u32 {
	PIXEL_RGB_RESERVED_8BIT_PER_COLOR = 0,
	PIXEL_BGR_RESERVED_8BIT_PER_COLOR = 1,
	PIXEL_BIT_MASK = 2,
	PIXEL_BLT_ONLY = 3,
};

struct efi_graphics_output_mode_info {
	u32 version;
	u32 horizontal_resolution;
	u32 vertical_resolution;
	u32 pixel_format;
	efi_graphics_pixel_bitmask pixel_information;
	u32 pixels_per_scan_line;
};

struct efi_graphics_output_mode {
	u32 max_mode;
	u32 mode;
	efi_graphics_output_mode_info* info;
	u64 size_of_info;
	u64 frame_buffer_base;
	u64 frame_buffer_size;
};

struct efi_graphics_output_protocol {
	efi_status(EFIAPI* query_mode)(efi_graphics_output_protocol*, u32 mode, u64* size,
				      efi_graphics_output_mode_info** info);
	efi_status(EFIAPI* set_mode)(efi_graphics_output_protocol*, u32 mode);
	void* blt;
	efi_graphics_output_mode* mode;
};

struct efi_uga_draw_protocol {
	efi_status(EFIAPI* get_mode)(efi_uga_draw_protocol*, u32* width, u32* height, u32* depth, u32* refresh);
	void* set_mode;
	void* blt;
};

enum : u32 { EFI_PCI_IO_WIDTH_UINT8 = 0, EFI_PCI_IO_WIDTH_UINT16 = 1 };

struct efi_pci_io_protocol;
struct efi_pci_io_access {
	efi_status(EFIAPI* read)(efi_pci_io_protocol*, u32 width, u64 offset, u64 count, void* buffer);
	efi_status(EFIAPI* write)(efi_pci_io_protocol*, u32 width, u64 offset, u64 count, void* buffer);
};
struct efi_pci_io_config_access {
	efi_status(EFIAPI* read)(efi_pci_io_protocol*, u32 width, u32 offset, u64 count, void* buffer);
	efi_status(EFIAPI* write)(efi_pci_io_protocol*, u32 width, u32 offset, u64 count, void* buffer);
};

struct efi_pci_io_protocol {
	void* poll_mem;
	void* poll_io;
	efi_pci_io_access mem;
	efi_pci_io_access io;
	efi_pci_io_config_access pci;
	void* copy_mem;
	void* map;
	void* unmap;
	void* allocate_buffer;
	void* free_buffer;
	void* flush;
	efi_status(EFIAPI* get_location)(efi_pci_io_protocol*, u64* segment, u64* bus, u64* device, u64* function);
	void* attributes;
	void* get_bar_attributes;
	void* set_bar_attributes;
	u64 romsize;
	void* romimage;
};

struct efi_load_file2_protocol {
	efi_status(EFIAPI* load_file)(efi_load_file2_protocol*, efi_device_path* path, bool boot_policy,
				     u64* size, void* buffer);
};

struct efi_file_protocol {
	u64 revision;
	efi_status(EFIAPI* open)(efi_file_protocol*, efi_file_protocol** out, const char16_t* name, u64 mode,
				u64 attributes);
	efi_status(EFIAPI* close)(efi_file_protocol*);
	void* remove;
	efi_status(EFIAPI* read)(efi_file_protocol*, u64* size, void* buffer);
	void* write;
	void* get_position;
	void* set_position;
	efi_status(EFIAPI* get_info)(efi_file_protocol*, const efi_guid* type, u64* size, void* buffer);
	void* set_info;
	void* flush;
};

constexpr u64 EFI_FILE_MODE_READ = 1;

struct efi_time {
	u16 year;
	u8 month, day, hour, minute, second, pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight, pad2;
};

struct efi_file_info {
	u64 size;
	u64 file_size;
	u64 physical_size;
	efi_time create_time;
	efi_time last_access_time;
	efi_time modification_time;
	u64 attribute;
	char16_t filename[];
};

struct efi_simple_file_system_protocol {
	u64 revision;
	efi_status(EFIAPI* open_volume)(efi_simple_file_system_protocol*, efi_file_protocol** root);
};

struct efi_device_path_from_text_protocol {
	void* convert_text_to_device_node;
	efi_device_path*(EFIAPI* convert_text_to_device_path)(const char16_t* text);
};

struct efi_rng_protocol {
	void* get_info;
	efi_status(EFIAPI* get_rng)(efi_rng_protocol*, const efi_guid* algorithm, u64 length, u8* out);
};

// The measured-boot protocols: TCG2 and its confidential-computing sibling.
struct efi_tcg2_protocol {
	void* get_capability;
	efi_status(EFIAPI* get_event_log)(efi_tcg2_protocol*, u32 format, u64* location, u64* last_entry,
					 bool* truncated);
	efi_status(EFIAPI* hash_log_extend_event)(efi_tcg2_protocol*, u64 flags, u64 data, u64 size,
						 void* event);
};

struct efi_cc_protocol {
	void* get_capability;
	efi_status(EFIAPI* get_event_log)(efi_cc_protocol*, u32 format, u64* location, u64* last_entry,
					 bool* truncated);
	efi_status(EFIAPI* hash_log_extend_event)(efi_cc_protocol*, u64 flags, u64 data, u64 size, void* event);
	efi_status(EFIAPI* map_pcr_to_mr_index)(efi_cc_protocol*, u32 pcr, u32* mr);
};

struct efi_smbios_record {
	u8 type;
	u8 length;
	u16 handle;
};

struct efi_smbios_protocol {
	void* add;
	void* update_string;
	void* remove;
	efi_status(EFIAPI* get_next)(efi_smbios_protocol*, u16* handle, u8* type, efi_smbios_record** record,
				    efi_handle* producer);
	u8 major_version;
	u8 minor_version;
};

struct apple_set_os_protocol {
	u64 version;
	efi_status(EFIAPI* set_os_version)(const char* version);
	efi_status(EFIAPI* set_os_vendor)(const char* vendor);
};

} // namespace tarvo::efi
