// The built-in console fonts and the choice of one by screen size.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct builtin_font {
	int idx;
	const char* name;
	unsigned int width, height;
	unsigned int charcount;
	const void* data;
	int pref;
};

constexpr int VGA8x8_IDX = 0;
constexpr int VGA8x16_IDX = 1;

const builtin_font* find_font(const char* name);
// The best font for an xres x yres screen; width w is allowed when bit
// w - 1 of font_w is set (any width without a bitmap), heights likewise.
const builtin_font* get_default_font(int xres, int yres, const unsigned long* font_w, const unsigned long* font_h);

} // namespace tarvo
