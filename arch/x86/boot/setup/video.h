// Video modes of the real-mode setup: the adapters ("cards") that can set
// modes, their mode lists, and the state shared by the mode-setting code.
#pragma once

#include "boot.h"

namespace tarvo::setup {

// Special mode numbers.
constexpr u16 NORMAL_VGA = 0xffff;
constexpr u16 EXTENDED_VGA = 0xfffe;
constexpr u16 ASK_VGA = 0xfffd;
constexpr u16 VIDEO_CURRENT_MODE = 0x0f04;
constexpr u16 VIDEO_RECALC = 0x8000;
constexpr u16 VIDEO_FIRST_V7 = 0x0f00;
constexpr u16 VIDEO_80x25 = 0x0f00;
constexpr u16 VIDEO_8POINT = 0x0f01;
constexpr u16 VIDEO_80x43 = 0x0f02;
constexpr u16 VIDEO_80x28 = 0x0f03;
constexpr u16 VIDEO_80x30 = 0x0f05;
constexpr u16 VIDEO_80x34 = 0x0f06;
constexpr u16 VIDEO_80x60 = 0x0f07;
constexpr u16 VIDEO_FIRST_VESA = 0x0200;
constexpr u16 VIDEO_FIRST_BIOS = 0x0100;

struct video_mode_entry {
	u16 mode;
	u16 x, y;  // columns and rows, or pixels
	u16 depth; // 0 for text
};

inline bool mode_visible(const video_mode_entry& m) { return m.x || m.y; }

struct card_info {
	const char* card_name;
	int (*set_mode)(video_mode_entry* mode);
	int (*probe)();
	video_mode_entry* modes;
	int nmodes;
	bool unsafe;   // probed only on request
	u16 xmode_first; // extra mode numbers accepted without being listed
	u16 xmode_n;
};

enum class adapter_class { cga, ega, vga };

extern card_info video_vga, video_vesa, video_bios;
extern adapter_class adapter;
extern u16 video_segment;
extern int force_x, force_y;
extern bool do_restore;
extern bool graphic_mode;

void probe_cards(bool unsafe);
bool mode_defined(u16 mode);
int set_mode(u16 mode);
u16 mode_menu();
void store_mode_params();
// Appends a mode to a card's list on the heap; false when the heap is full.
bool add_mode(video_mode_entry** first, const video_mode_entry& entry);

// A CRTC register through its index and data ports.
inline u8 in_idx(u16 port, u8 index)
{
	outb(index, port);
	return inb(port + 1);
}

inline void out_idx(u8 v, u16 port, u8 index) { outw(static_cast<u16>(index | (v << 8)), port); }

inline u16 vga_crtc() { return (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

} // namespace tarvo::setup
