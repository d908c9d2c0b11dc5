// The CMOS byte operations behind /dev/nvram: a wrong checksum stops
// transfers until it is stamped again, and the description of the stored
// PC configuration.
#include <tarvo/errno.h>
#include <tarvo/nvram.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include <asm/rtc.h>

#include "ktest.h"

namespace tarvo {

KTEST(nvram_checksum_guards)
{
	const nvram_ops& ops = arch_nvram_ops;
	KEXPECT(ops.capacity() == 114);
	KEXPECT(ops.restamp_checksum() == 0);
	char b[114];
	s64 pos = 0;
	KEXPECT(ops.fetch_range(b, sizeof(b), &pos) == 114 && pos == 114);
	// Break the checksum's low byte (CMOS 0x2f is byte 0x21).
	u8 low = ops.fetch_byte(0x2f - 14);
	ops.store_byte(static_cast<u8>(low ^ 0xff), 0x2f - 14);
	pos = 3;
	KEXPECT(ops.fetch_range(b, 4, &pos) == -EIO && pos == 3);
	KEXPECT(ops.store_range(b, 4, &pos) == -EIO && pos == 3);
	KEXPECT(ops.restamp_checksum() == 0);
	KEXPECT(ops.fetch_byte(0x2f - 14) == low);
	// A store stamps the checksum; a range stops at the end.
	char v = static_cast<char>(ops.fetch_byte(0x10 - 14) ^ 1);
	pos = 0x10 - 14;
	KEXPECT(ops.store_range(&v, 1, &pos) == 1 && pos == 0x10 - 14 + 1);
	KEXPECT(ops.fetch_byte(0x2f - 14) != low);
	v = static_cast<char>(v ^ 1);
	pos = 0x10 - 14;
	KEXPECT(ops.store_range(&v, 1, &pos) == 1);
	KEXPECT(ops.fetch_byte(0x2f - 14) == low);
	pos = 110;
	KEXPECT(ops.fetch_range(b, 10, &pos) == 4 && pos == 114);
}

KTEST(nvram_report)
{
	KEXPECT(arch_nvram_ops.restamp_checksum() == 0);
	seq_file m;
	memset(&m, 0, sizeof(m));
	m.sf_size = 4096;
	m.sf_buf = static_cast<char*>(kzalloc(m.sf_size, GFP_KERNEL));
	KEXPECT(nvram_proc_show(&m, nullptr) == 0);
	KEXPECT(!seq_has_overflowed(&m));
	m.sf_buf[m.sf_count < m.sf_size ? m.sf_count : m.sf_size - 1] = 0;
	pr_info("nvram report:\n%s", m.sf_buf);
	const char* lines[] = { "Checksum status: valid\n", "# floppies     : ", "Floppy 0 type  : ",
				"Floppy 1 type  : ", "HD 0 type      : ", "HD 1 type      : ",
				"HD type 48 data: ", "HD type 49 data: ", "DOS base memory: 640 kB\n",
				"Extended memory: ", "Gfx adapter    : ", "FPU            : " };
	const char* at = m.sf_buf;
	for (const char* l : lines) {
		const char* found = strstr(at, l);
		if (!found)
			pr_info("nvram report: missing %s\n", l);
		KEXPECT(found);
		if (found)
			at = found;
	}
	// A broken checksum is reported, not refused.
	u8 low = arch_nvram_ops.fetch_byte(0x2f - 14);
	arch_nvram_ops.store_byte(static_cast<u8>(low ^ 1), 0x2f - 14);
	m.sf_count = 0;
	KEXPECT(nvram_proc_show(&m, nullptr) == 0);
	m.sf_buf[m.sf_count] = 0;
	KEXPECT(strstr(m.sf_buf, "Checksum status: not valid\n") == m.sf_buf);
	KEXPECT(arch_nvram_ops.restamp_checksum() == 0);
	kfree(m.sf_buf);
}

} // namespace tarvo
