// Stub messages: levels, the "EFI stub: " prefix and UTF-16 output through
// the firmware console. Once boot services have ended the firmware console
// is gone, and text goes to the decompressor's early console instead.
#include "options.h"
#include "stub.h"
#include "utf.h"

#include "tdx.h"

#include "../compressed/console.h"
#include "../compressed/early_serial.h"

namespace tarvo::efi {

namespace {

constexpr int BUF_CHARS = 128;

void output16(const char16_t* text)
{
	if (stub.boot_services_ended || !stub.systab || !stub.systab->con_out)
		return;
	stub.systab->con_out->output_string(stub.systab->con_out, text);
}

bool early_console_up;

} // namespace

void stub_early_console()
{
	if (early_console_up)
		return;
	early_console_up = true;
	boot::install_direct_pio();
	detect_tdx_guest();
	boot::serial_console_setup();
}

void stub_puts16(const char16_t* text) { output16(text); }

void stub_puts(const char* text)
{
	if (stub.boot_services_ended) {
		stub_early_console();
		boot::console_putstr(text);
		return;
	}
	char16_t buf[BUF_CHARS];
	int n = 0;
	auto flush = [&] {
		buf[n] = 0;
		output16(buf);
		n = 0;
	};
	while (*text) {
		if (*text == '\n')
			buf[n++] = u'\r';
		u32 c = utf8_next(&text);
		if (c > 0xffff) {
			c -= 0x10000;
			buf[n++] = static_cast<char16_t>(0xd800 | (c >> 10));
			buf[n++] = static_cast<char16_t>(0xdc00 | (c & 0x3ff));
		} else {
			buf[n++] = static_cast<char16_t>(c);
		}
		if (n >= BUF_CHARS - 2)
			flush();
	}
	flush();
}

int stub_printk(const char* fmt, ...)
{
	int level = -1;
	if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
		level = fmt[1] - '0';
		fmt += 2;
	} else if (fmt[0] == '\001' && fmt[1] == 'c') {
		fmt += 2;
	}
	if (level >= 0 ? level >= stub_opts.loglevel : stub_opts.loglevel <= -1)
		return 0;

	char buf[256];
	int pos = 0;
	if (level >= 0) {
		static constexpr char prefix[] = "EFI stub: ";
		for (; prefix[pos]; pos++)
			buf[pos] = prefix[pos];
	}
	va_list args;
	va_start(args, fmt);
	int n = stub_vsnprintf(buf + pos, sizeof(buf) - pos, fmt, args);
	va_end(args);
	stub_puts(buf);
	if (pos + n > static_cast<int>(sizeof(buf)) - 1) {
		stub_puts("[Message truncated]\n");
		return -1;
	}
	return pos + n;
}

efi_status wait_for_key(u64 microseconds, efi_input_key* key)
{
	efi_simple_text_input* con_in = stub.systab->con_in;
	if (!con_in)
		return EFI_UNSUPPORTED;
	efi_event timer;
	efi_status status = bs()->create_event(EFI_EVT_TIMER, 0, nullptr, nullptr, &timer);
	if (efi_failed(status))
		return status;
	status = bs()->set_timer(timer, EFI_TIMER_RELATIVE, microseconds * 10);
	if (efi_failed(status)) {
		bs()->close_event(timer);
		return status;
	}
	efi_event events[2] = {timer, con_in->wait_for_key};
	u64 index = 0;
	status = bs()->wait_for_event(2, events, &index);
	if (!efi_failed(status))
		status = index == 0 ? EFI_TIMEOUT : con_in->read_keystroke(con_in, key);
	bs()->close_event(timer);
	return status;
}

} // namespace tarvo::efi
