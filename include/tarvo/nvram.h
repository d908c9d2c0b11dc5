// The PC's battery-backed CMOS memory after the clock registers (CMOS 14
// to 127, 114 bytes), with the standard checksum of bytes 0x10 to 0x2D kept
// at 0x2E (high byte) and 0x2F (low byte).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct nvram_ops {
	ssize_t (*capacity)();
	// One byte at CMOS 14 + index, no checksum work.
	u8 (*fetch_byte)(int index);
	void (*store_byte)(u8 value, int index);
	// Bytes moved from *position on (advanced), or -EIO when the stored
	// checksum is wrong; store_range then stamps the checksum again.
	ssize_t (*fetch_range)(char* buf, size_t count, s64* position);
	ssize_t (*store_range)(const char* buf, size_t count, s64* position);
	// Zero every byte, then stamp the checksum.
	long (*wipe)();
	long (*restamp_checksum)();
};

extern const nvram_ops arch_nvram_ops;

struct seq_file;
// The text of /proc/driver/nvram.
int nvram_proc_show(seq_file* m, void* v);

} // namespace tarvo
