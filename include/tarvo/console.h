// Consoles: where the kernel log is printed.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct tty_driver;

struct console {
	char name[16];
	void (*write)(console* con, const char* text, u32 len);
	int (*read)(console* con, char* text, u32 len);
	tty_driver* (*device)(console* con, int* index);
	void (*unblank)();
	int (*setup)(console* con, char* options);
	int (*exit)(console* con);
	int (*match)(console* con, char* name, int index, char* options);
	s16 flags;
	s16 index;
	int serial_cflag;
	int serial_ispeed;
	int serial_ospeed;
	u64 next_seq;
	unsigned long dropped;
	void* driver_data;
	console* next;
};

// Console flags.
constexpr s16 CON_PRINTBUFFER = 1;
constexpr s16 CON_CONSDEV = 2;
constexpr s16 CON_ENABLED = 4;
constexpr s16 CON_BOOT = 8;
constexpr s16 CON_ANYTIME = 16;
constexpr s16 CON_BRAILLE = 32;
constexpr s16 CON_EXTENDED = 64;
constexpr s16 CON_SUSPENDED = 128;
constexpr s16 CON_NBCON = 256;

void register_console(console* con);
int unregister_console(console* con);

} // namespace tarvo
