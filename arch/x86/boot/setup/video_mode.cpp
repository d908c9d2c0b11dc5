// Mode lookup and setting across the cards, and the interactive mode menu.
#include "video.h"

namespace tarvo::setup {

namespace {

card_info* const cards[] = {&video_vga, &video_vesa, &video_bios};
constexpr u32 SCAN = 0x1ccb7; // "scan" read as a number in base 16 with a-z = 10-35

int raw_set_mode(u16 mode)
{
	int nmode = 0;
	for (card_info* card : cards) {
		for (int i = 0; i < card->nmodes; i++) {
			video_mode_entry* mi = &card->modes[i];
			bool visible = mode_visible(*mi);
			if ((mode == nmode && visible) || mode == mi->mode || mode == (mi->y << 8) + mi->x)
				return card->set_mode(mi);
			if (visible)
				nmode++;
		}
	}
	// Not listed: a card whose extra range holds the number may still set it.
	for (card_info* card : cards) {
		if (mode >= card->xmode_first && mode < card->xmode_first + card->xmode_n) {
			video_mode_entry mix = {mode, 0, 0, 0};
			return card->set_mode(&mix);
		}
	}
	return -1;
}

// Vertical display end from the row count and font height the BIOS reports.
void vga_recalc_vertical()
{
	set_fs(0);
	unsigned rows = force_y ? force_y : rdfs8(0x484) + 1;
	unsigned font_size = rdfs8(0x485);
	unsigned v = rows * font_size - 1;
	u16 crtc = vga_crtc();

	u8 pt = in_idx(crtc, 0x11);
	out_idx(pt & ~0x80, crtc, 0x11); // unlock
	u8 ov = in_idx(crtc, 0x07);
	ov &= 0xbd;
	ov |= (v >> 7) & 0x02;
	ov |= (v >> 3) & 0x40;
	out_idx(static_cast<u8>(v), crtc, 0x12);
	out_idx(ov, crtc, 0x07);
}

u8 rtc_seconds()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x02;
	intcall(0x1a, &ireg, &oreg);
	return oreg.dh;
}

bool kbd_pending()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x01;
	intcall(0x16, &ireg, &oreg);
	return !(oreg.eflags & 0x40); // ZF clear: a key is waiting
}

int getchar()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	intcall(0x16, &ireg, &oreg);
	return oreg.al;
}

void kbd_flush()
{
	while (kbd_pending())
		getchar();
}

// A key within 30 changes of the clock's seconds, or 0.
int getchar_timeout()
{
	int cnt = 30;
	u8 t0 = rtc_seconds();
	while (cnt) {
		if (kbd_pending())
			return getchar();
		u8 t1 = rtc_seconds();
		if (t0 != t1) {
			cnt--;
			t0 = t1;
		}
	}
	return 0;
}

void display_menu()
{
	int nmodes = 0;
	for (card_info* card : cards) {
		for (int i = 0; i < card->nmodes; i++)
			nmodes += mode_visible(card->modes[i]);
	}
	const int nr_cols = nmodes > 19 ? 3 : 1;
	for (int col = 0; col < nr_cols; col++)
		puts("Mode: Resolution:  Type: ");
	putchar('\n');

	char ch = '0';
	int col = 0;
	for (card_info* card : cards) {
		for (int i = 0; i < card->nmodes; i++) {
			const video_mode_entry& m = card->modes[i];
			if (!mode_visible(m))
				continue;
			char resbuf[32];
			if (m.depth)
				sprintf(resbuf, "%dx%d", m.y, m.depth);
			else
				sprintf(resbuf, "%d", m.y);
			printf("%c %03X %4dx%-7s %-6s", ch, m.mode ? m.mode : (m.y << 8) + m.x, m.x, resbuf,
			       card->card_name);
			if (++col >= nr_cols) {
				putchar('\n');
				col = 0;
			}
			if (ch == '9')
				ch = 'a';
			else if (ch == 'z' || ch == ' ')
				ch = ' ';
			else
				ch++;
		}
	}
	if (col)
		putchar('\n');
}

u32 get_entry()
{
	char entry_buf[4];
	int len = 0;
	for (;;) {
		int key = getchar();
		if (key == '\b') {
			if (len > 0) {
				puts("\b \b");
				len--;
			}
		} else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
			   (key >= 'a' && key <= 'z')) {
			if (len < static_cast<int>(sizeof(entry_buf))) {
				entry_buf[len++] = static_cast<char>(key);
				putchar(key);
			}
		} else if (key == '\r') {
			break;
		}
	}
	putchar('\n');

	if (!len)
		return VIDEO_CURRENT_MODE;
	u32 v = 0;
	for (int i = 0; i < len; i++) {
		char c = entry_buf[i] | 0x20;
		v = (v << 4) + ((c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10);
	}
	return v;
}

} // namespace

void probe_cards(bool unsafe)
{
	static bool probed[2];
	if (probed[unsafe])
		return;
	probed[unsafe] = true;
	for (card_info* card : cards) {
		if (card->unsafe == unsafe)
			card->nmodes = card->probe ? card->probe() : 0;
	}
}

bool add_mode(video_mode_entry** first, const video_mode_entry& entry)
{
	auto* slot = static_cast<video_mode_entry*>(heap_alloc(sizeof(video_mode_entry)));
	if (!slot)
		return false;
	if (!*first)
		*first = slot;
	*slot = entry;
	return true;
}

bool mode_defined(u16 mode)
{
	for (card_info* card : cards) {
		for (int i = 0; i < card->nmodes; i++) {
			if (card->modes[i].mode == mode)
				return true;
		}
	}
	return false;
}

int set_mode(u16 mode)
{
	if (mode == VIDEO_CURRENT_MODE)
		return 0;
	if (mode == NORMAL_VGA)
		mode = VIDEO_80x25;
	else if (mode == EXTENDED_VGA)
		mode = VIDEO_8POINT;

	int rv = raw_set_mode(mode & ~VIDEO_RECALC);
	if (rv)
		return rv;
	if (mode & VIDEO_RECALC)
		vga_recalc_vertical();
	return 0;
}

u16 mode_menu()
{
	puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
	kbd_flush();
	for (;;) {
		int key = getchar_timeout();
		if (key == ' ' || key == 0)
			return VIDEO_CURRENT_MODE;
		if (key == '\r')
			break;
		putchar('\a');
	}

	for (;;) {
		display_menu();
		puts("Enter a video mode or \"scan\" to scan for additional modes: ");
		u32 sel = get_entry();
		if (sel != SCAN)
			return static_cast<u16>(sel);
		probe_cards(true);
	}
}

} // namespace tarvo::setup
