// The font table and the choice of a font for a screen.
#include <tarvo/bitops.h>
#include <tarvo/font.h>
#include <tarvo/string.h>

#include "font_data.h"

namespace tarvo {

namespace {

const builtin_font fonts[] = {
	{VGA8x8_IDX, "VGA8x8", 8, 8, 256, font_vga_8x8.glyphs, 0},
	{VGA8x16_IDX, "VGA8x16", 8, 16, 256, font_vga_8x16.glyphs, 0},
};

bool allowed(const unsigned long* bitmap, unsigned int size)
{
	return !bitmap || test_bit(size - 1, bitmap);
}

} // namespace

const builtin_font* find_font(const char* name)
{
	for (const auto& f : fonts)
		if (!strcmp(f.name, name))
			return &f;
	return nullptr;
}

const builtin_font* get_default_font(int xres, int yres, const unsigned long* font_w, const unsigned long* font_h)
{
	const builtin_font* best = nullptr;
	int best_score = -10000;

	for (const auto& f : fonts) {
		int score = f.pref;
		// Small fonts suit low screens, large ones the rest.
		if ((yres < 400) == (f.height <= 8))
			score += 1000;
		// Penalise tiny fonts on huge screens.
		int r = (xres / static_cast<int>(f.width)) * (yres / static_cast<int>(f.height)) / 1000;
		if (r > 20)
			score += 20 - r;
		if (allowed(font_w, f.width) && allowed(font_h, f.height))
			score += 1000;
		if (score > best_score) {
			best = &f;
			best_score = score;
		}
	}
	return best;
}

} // namespace tarvo
