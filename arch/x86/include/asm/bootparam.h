// The boot-parameter page and the setup header of the x86 boot protocol
// (version 2.15): the only records that cross from the boot image or a boot
// loader into the kernel. Layout is fixed by the protocol; the static
// assertions pin the offsets loaders write to.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic;
	u16 cl_offset;
	u16 lfb_linelength;
	u8 red_size;
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	u32 capabilities;
	u32 ext_lfb_base;
	u8 _reserved[2];
} __attribute__((packed));
static_assert(sizeof(screen_info) == 0x40);

struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
	u32 kernel_info_offset;
} __attribute__((packed));
static_assert(sizeof(setup_header) == 0x26c - 0x1f1);

// loadflags
constexpr u8 LOADED_HIGH = 1 << 0;
constexpr u8 KASLR_FLAG = 1 << 1;
constexpr u8 QUIET_FLAG = 1 << 5;
constexpr u8 KEEP_SEGMENTS = 1 << 6;
constexpr u8 CAN_USE_HEAP = 1 << 7;

// xloadflags
constexpr u16 XLF_KERNEL_64 = 1 << 0;
constexpr u16 XLF_CAN_BE_LOADED_ABOVE_4G = 1 << 1;
constexpr u16 XLF_EFI_HANDOVER_32 = 1 << 2;
constexpr u16 XLF_EFI_HANDOVER_64 = 1 << 3;
constexpr u16 XLF_EFI_KEXEC = 1 << 4;
constexpr u16 XLF_5LEVEL = 1 << 5;
constexpr u16 XLF_5LEVEL_ENABLED = 1 << 6;
constexpr u16 XLF_MEM_ENCRYPTION = 1 << 7;

// One firmware memory-map range as the boot protocol carries it.
struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __attribute__((packed));
static_assert(sizeof(boot_e820_entry) == 20);

constexpr unsigned int E820_MAX_ENTRIES_ZEROPAGE = 128;

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 0x20);

struct ist_info {
	u32 signature;
	u32 command;
	u32 event;
	u32 perf_level;
};

struct apm_bios_info {
	u16 version;
	u16 cseg;
	u32 offset;
	u16 cseg_16;
	u16 dseg;
	u16 flags;
	u16 cseg_len;
	u16 cseg_16_len;
	u16 dseg_len;
};
static_assert(sizeof(apm_bios_info) == 0x14);

// A record of the setup_data chain.
struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

constexpr u32 SETUP_E820_EXT = 1;
constexpr u32 SETUP_DTB = 2;
constexpr u32 SETUP_PCI = 3;
constexpr u32 SETUP_EFI = 4;
constexpr u32 SETUP_APPLE_PROPERTIES = 5;
constexpr u32 SETUP_JAILHOUSE = 6;
constexpr u32 SETUP_CC_BLOB = 7;
constexpr u32 SETUP_IMA = 8;
constexpr u32 SETUP_RNG_SEED = 9;
constexpr u32 SETUP_ENUM_MAX = SETUP_RNG_SEED;
constexpr u32 SETUP_INDIRECT = 1U << 31;
constexpr u32 SETUP_TYPE_MAX = SETUP_ENUM_MAX | SETUP_INDIRECT;

struct boot_params {
	struct ::tarvo::screen_info screen_info;            // 0x000
	struct ::tarvo::apm_bios_info apm_bios_info;        // 0x040
	u8 _pad2[4];                        // 0x054
	u64 tboot_addr;                     // 0x058
	struct ::tarvo::ist_info ist_info;                  // 0x060
	u64 acpi_rsdp_addr;                 // 0x070
	u8 _pad3[8];                        // 0x078
	u8 hd0_info[16];                    // 0x080
	u8 hd1_info[16];                    // 0x090
	u8 sys_desc_table[16];              // 0x0a0
	u8 olpc_ofw_header[16];             // 0x0b0
	u32 ext_ramdisk_image;              // 0x0c0
	u32 ext_ramdisk_size;               // 0x0c4
	u32 ext_cmd_line_ptr;               // 0x0c8
	u8 _pad4[112];                      // 0x0cc
	u32 cc_blob_address;                // 0x13c
	u8 edid_info[128];                  // 0x140
	struct ::tarvo::efi_info efi_info;                  // 0x1c0
	u32 alt_mem_k;                      // 0x1e0
	u32 scratch;                        // 0x1e4
	u8 e820_entries;                    // 0x1e8
	u8 eddbuf_entries;                  // 0x1e9
	u8 edd_mbr_sig_buf_entries;         // 0x1ea
	u8 kbd_status;                      // 0x1eb
	u8 secure_boot;                     // 0x1ec
	u8 _pad5[2];                        // 0x1ed
	u8 sentinel;                        // 0x1ef
	u8 _pad6[1];                        // 0x1f0
	setup_header hdr;                   // 0x1f1
	u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
	u32 edd_mbr_sig_buffer[16];         // 0x290
	boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; // 0x2d0
	u8 _pad8[48];                       // 0xcd0
	u8 eddbuf[6 * 0x52];                // 0xd00
	u8 _pad9[276];                      // 0xeec
} __attribute__((packed));

static_assert(sizeof(boot_params) == 4096);
static_assert(__builtin_offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(__builtin_offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(__builtin_offsetof(boot_params, efi_info) == 0x1c0);
static_assert(__builtin_offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, e820_table) == 0x2d0);
static_assert(__builtin_offsetof(boot_params, eddbuf) == 0xd00);

constexpr unsigned int COMMAND_LINE_SIZE = 2048;

} // namespace tarvo
