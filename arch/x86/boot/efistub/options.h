// The stub's own options on the kernel command line.
#pragma once

#include <tarvo/types.h>

namespace tarvo::efi {

// "video=efifb:" choice, read when the graphics output is configured.
enum class efifb_choice : u8 { none = 0, mode = 1, resolution = 2, automatic = 3, list = 4 };

struct efifb_option {
	efifb_choice option;
	u32 mode;
	u32 width;
	u32 height;
	s32 format; // 0 RGB, 1 BGR, -1 any
	u8 depth;   // bits per pixel, 0 any
};

struct stub_options {
	int loglevel;
	bool noinitrd;
	bool nochunk;
	bool early_pci_dma_disabled;
	int mem_encrypt; // +1 on, -1 off, 0 not given
	efifb_option efifb;
};

constexpr int LOGLEVEL_DEFAULT = 7;
constexpr int LOGLEVEL_QUIET = 4;
constexpr int LOGLEVEL_DEBUG = 10;

extern stub_options stub_opts;

void parse_efifb_option(const char* text);

} // namespace tarvo::efi
