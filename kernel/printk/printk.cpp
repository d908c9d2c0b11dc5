// Printing to the consoles while the log buffer does not exist yet: each
// message is formatted and written straight to every enabled console, with
// the console line prefix.
#include <tarvo/console.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>

namespace tarvo {

static console* console_list;

void register_console(console* con)
{
	con->flags |= CON_ENABLED;
	con->next = console_list;
	console_list = con;
}

int unregister_console(console* con)
{
	for (console** link = &console_list; *link; link = &(*link)->next) {
		if (*link == con) {
			*link = con->next;
			con->flags &= ~CON_ENABLED;
			return 0;
		}
	}
	return -1;
}

static void console_emit(const char* text, size_t len)
{
	for (console* con = console_list; con; con = con->next) {
		if ((con->flags & CON_ENABLED) && con->write)
			con->write(con, text, static_cast<u32>(len));
	}
}

// Skips the level marker; a continuation gets no line prefix.
static const char* strip_level(const char* text, bool* continuation)
{
	*continuation = false;
	while (text[0] == KERN_SOH_ASCII && text[1]) {
		if (text[1] == 'c')
			*continuation = true;
		text += 2;
	}
	return text;
}

int vprintk(const char* format, va_list args)
{
	static char line[1024];
	static bool at_line_start = true;

	int len = vscnprintf(line, sizeof(line), format, args);
	bool continuation;
	const char* text = strip_level(line, &continuation);
	len -= static_cast<int>(text - line);

	if (!continuation && !at_line_start)
		console_emit("\n", 1);
	if (!continuation || at_line_start)
		console_emit("[    0.000000] ", 15);
	console_emit(text, static_cast<size_t>(len));
	at_line_start = len > 0 && text[len - 1] == '\n';
	return len;
}

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int len = vprintk(format, args);
	va_end(args);
	return len;
}

void __warn_printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	vprintk(format, args);
	va_end(args);
}

} // namespace tarvo
