// Glyph tables of the built-in fonts: four header words (checksum, character
// count, size in bytes, reference count) before the glyphs.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

template <size_t Bytes>
struct font_data {
	u32 extra[4];
	u8 glyphs[Bytes];
};

extern const font_data<2048> font_vga_8x8;
extern const font_data<4096> font_vga_8x16;

} // namespace tarvo
