// /dev/nvram (misc minor 144): the 114 CMOS bytes after the clock, with
// the PC checksum kept current, and the description of the stored PC
// configuration in /proc/driver/nvram.
//
// Locks: every CMOS access sequence runs under the clock's rtc_lock with
// interrupts off; nvram_state_lock guards the open bookkeeping. The two
// are never nested.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/miscdevice.h>
#include <tarvo/nvram.h>
#include <tarvo/open.h>
#include <tarvo/printk.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

#include <asm/rtc.h>
#include <asm/uaccess.h>

namespace tarvo {

namespace {

constexpr int NVRAM_MINOR = 144;
constexpr int NVRAM_FIRST_BYTE = 14; // CMOS index of byte 0
constexpr s64 NVRAM_BYTES = 114;
constexpr u8 CHECKSUM_FROM = 0x10, CHECKSUM_TO = 0x2d, CHECKSUM_HIGH = 0x2e, CHECKSUM_LOW = 0x2f;
constexpr unsigned int NVRAM_WIPE = 0x7040, NVRAM_RESTAMP = 0x7041;
constexpr u32 OPEN_WRITE = 0x01, OPEN_EXCL = 0x02;

ssize_t nvram_byte_count;
DEFINE_SPINLOCK(nvram_state_lock);
int nvram_users;	 // nvram_state_lock
u32 nvram_mode_bits; // nvram_state_lock

// The CMOS helpers below run with rtc_lock held.
u16 checksum_sum()
{
	u16 sum = 0;
	for (u8 i = CHECKSUM_FROM; i <= CHECKSUM_TO; i++)
		sum = static_cast<u16>(sum + rtc_cmos_read(i));
	return sum;
}

bool checksum_valid()
{
	u16 stored = static_cast<u16>(rtc_cmos_read(CHECKSUM_HIGH) << 8 | rtc_cmos_read(CHECKSUM_LOW));
	return stored == checksum_sum();
}

void checksum_stamp()
{
	u16 sum = checksum_sum();
	rtc_cmos_write(static_cast<u8>(sum >> 8), CHECKSUM_HIGH);
	rtc_cmos_write(static_cast<u8>(sum), CHECKSUM_LOW);
}

ssize_t pc_capacity() { return NVRAM_BYTES; }

u8 pc_fetch_byte(int index)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 v = rtc_cmos_read(static_cast<unsigned char>(NVRAM_FIRST_BYTE + index));
	spin_unlock_irqrestore(&rtc_lock, flags);
	return v;
}

void pc_store_byte(u8 value, int index)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	rtc_cmos_write(value, static_cast<unsigned char>(NVRAM_FIRST_BYTE + index));
	spin_unlock_irqrestore(&rtc_lock, flags);
}

// Moves bytes between buf and CMOS from *position on, refusing while the
// stored checksum is wrong; a store stamps it again.
ssize_t transfer_range(char* buf, size_t count, s64* position, bool store)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	if (!checksum_valid()) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return -EIO;
	}
	size_t done = 0;
	for (; done < count && *position < NVRAM_BYTES; done++, ++*position) {
		auto reg = static_cast<unsigned char>(NVRAM_FIRST_BYTE + *position);
		if (store)
			rtc_cmos_write(static_cast<u8>(buf[done]), reg);
		else
			buf[done] = static_cast<char>(rtc_cmos_read(reg));
	}
	if (store)
		checksum_stamp();
	spin_unlock_irqrestore(&rtc_lock, flags);
	return static_cast<ssize_t>(done);
}

ssize_t pc_fetch_range(char* buf, size_t count, s64* position) { return transfer_range(buf, count, position, false); }

ssize_t pc_store_range(const char* buf, size_t count, s64* position)
{
	// Only read when storing.
	return transfer_range(const_cast<char*>(buf), count, position, true);
}

long pc_wipe()
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	for (int i = NVRAM_FIRST_BYTE; i < NVRAM_FIRST_BYTE + NVRAM_BYTES; i++)
		rtc_cmos_write(0, static_cast<unsigned char>(i));
	checksum_stamp();
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

long pc_restamp_checksum()
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	checksum_stamp();
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

// ---- /dev/nvram ---------------------------------------------------------------------------

s64 nvram_llseek(file* f, s64 offset, int whence)
{
	return generic_file_llseek_size(f, offset, whence, INT64_MAX, nvram_byte_count);
}

// The count a transfer at *pos may move: 0 at or past the end, else cut
// to a page and to what is left.
size_t transfer_size(size_t count, s64 pos)
{
	if (pos >= nvram_byte_count)
		return 0;
	size_t left = static_cast<size_t>(nvram_byte_count - pos);
	if (count > 4096)
		count = 4096;
	return count < left ? count : left;
}

ssize_t nvram_read(file*, char* ubuf, size_t count, s64* pos)
{
	count = transfer_size(count, *pos);
	if (!count)
		return 0;
	char* tmp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	ssize_t n = arch_nvram_ops.fetch_range(tmp, count, pos);
	if (n > 0 && copy_to_user(ubuf, tmp, static_cast<size_t>(n))) {
		*pos -= n;
		n = -EFAULT;
	}
	kfree(tmp);
	return n;
}

ssize_t nvram_write(file*, const char* ubuf, size_t count, s64* pos)
{
	count = transfer_size(count, *pos);
	if (!count)
		return 0;
	char* tmp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	ssize_t n = copy_from_user(tmp, ubuf, count) ? -EFAULT : arch_nvram_ops.store_range(tmp, count, pos);
	kfree(tmp);
	return n;
}

long nvram_ioctl(file*, unsigned int cmd, unsigned long)
{
	if (cmd != NVRAM_WIPE && cmd != NVRAM_RESTAMP)
		return -ENOTTY;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	return cmd == NVRAM_WIPE ? arch_nvram_ops.wipe() : arch_nvram_ops.restamp_checksum();
}

int nvram_open(inode*, file* f)
{
	bool excl = f->f_open_flags & O_EXCL;
	bool writer = f->f_open_mode & FM_WRITE;
	spin_lock(&nvram_state_lock);
	if ((nvram_users && excl) || (nvram_mode_bits & OPEN_EXCL) || (writer && (nvram_mode_bits & OPEN_WRITE))) {
		spin_unlock(&nvram_state_lock);
		return -EBUSY;
	}
	if (excl)
		nvram_mode_bits |= OPEN_EXCL;
	if (writer)
		nvram_mode_bits |= OPEN_WRITE;
	nvram_users++;
	spin_unlock(&nvram_state_lock);
	return 0;
}

int nvram_release(inode*, file* f)
{
	spin_lock(&nvram_state_lock);
	nvram_users--;
	nvram_mode_bits &= ~OPEN_EXCL; // only an exclusive opener was left
	if (f->f_open_mode & FM_WRITE)
		nvram_mode_bits &= ~OPEN_WRITE;
	spin_unlock(&nvram_state_lock);
	return 0;
}

const file_operations nvram_fops = {
	.llseek = nvram_llseek,
	.read = nvram_read,
	.write = nvram_write,
	.unlocked_ioctl = nvram_ioctl,
	.open = nvram_open,
	.release = nvram_release,
};

misc_dev_record nvram_misc = { .minor = NVRAM_MINOR, .name = "nvram", .file_ops = &nvram_fops };

// ---- /proc/driver/nvram --------------------------------------------------------------------

const char* const floppy_types[] = { "none", "5.25'' 360k", "5.25'' 1.2M", "3.5'' 720k",
				     "3.5'' 1.44M", "3.5'' 2.88M", "3.5'' 2.88M" };
const char* const gfx_types[] = { "EGA, VGA, ... (with BIOS)", "CGA (40 cols)", "CGA (80 cols)", "monochrome" };

void show_floppy(seq_file* m, const char* label, unsigned int type)
{
	seq_printf(m, "%s", label);
	if (type < 7)
		seq_printf(m, "%s\n", floppy_types[type]);
	else
		seq_printf(m, "%d (unknown)\n", type);
}

void show_disk(seq_file* m, const char* label, unsigned int type, u8 extended)
{
	seq_printf(m, "%s", label);
	if (type == 0)
		seq_printf(m, "none\n");
	else
		seq_printf(m, "%02x\n", type == 15 ? extended : type);
}

} // namespace

int nvram_proc_show(seq_file* m, void*)
{
	u8 b[NVRAM_BYTES];
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	for (int i = 0; i < NVRAM_BYTES; i++)
		b[i] = rtc_cmos_read(static_cast<unsigned char>(NVRAM_FIRST_BYTE + i));
	spin_unlock_irqrestore(&rtc_lock, flags);
	spin_lock_irqsave(&rtc_lock, flags);
	bool valid = checksum_valid();
	spin_unlock_irqrestore(&rtc_lock, flags);

	auto at = [&](int cmos) { return b[cmos - NVRAM_FIRST_BYTE]; };
	auto word = [&](int cmos) { return at(cmos) | at(cmos + 1) << 8; };
	seq_printf(m, "Checksum status: %svalid\n", valid ? "" : "not ");
	seq_printf(m, "# floppies     : %d\n", (at(0x14) & 1) ? (at(0x14) >> 6) + 1 : 0);
	show_floppy(m, "Floppy 0 type  : ", at(0x10) >> 4);
	show_floppy(m, "Floppy 1 type  : ", at(0x10) & 0xf);
	show_disk(m, "HD 0 type      : ", at(0x12) >> 4, at(0x19));
	show_disk(m, "HD 1 type      : ", at(0x12) & 0xf, at(0x1a));
	seq_printf(m, "HD type 48 data: %d/%d/%d C/H/S, precomp %d, lz %d\n", word(0x20), at(0x22), at(0x27),
		   word(0x23), word(0x25));
	seq_printf(m, "HD type 49 data: %d/%d/%d C/H/S, precomp %d, lz %d\n", word(0x35), at(0x37), at(0x3c),
		   word(0x38), word(0x3a));
	seq_printf(m, "DOS base memory: %d kB\n", word(0x15));
	seq_printf(m, "Extended memory: %d kB (configured), %d kB (tested)\n", word(0x17), word(0x30));
	seq_printf(m, "Gfx adapter    : %s\n", gfx_types[(at(0x14) >> 4) & 3]);
	seq_printf(m, "FPU            : %sinstalled\n", (at(0x14) & 2) ? "" : "not ");
	return 0;
}

namespace {

int nvram_dev_setup()
{
	nvram_byte_count = arch_nvram_ops.capacity();
	int err = misc_register(&nvram_misc);
	if (err) {
		pr_err("nvram: can't misc_register on minor=%d\n", NVRAM_MINOR);
		return err;
	}
	if (!proc_create_single("driver/nvram", 0, nullptr, nvram_proc_show)) {
		pr_err("nvram: can't create /proc/driver/nvram\n");
		misc_deregister(&nvram_misc);
		return -ENOMEM;
	}
	pr_info("Non-volatile memory driver v1.3\n");
	return 0;
}
device_initcall(nvram_dev_setup);

} // namespace

const nvram_ops arch_nvram_ops = {
	.capacity = pc_capacity,
	.fetch_byte = pc_fetch_byte,
	.store_byte = pc_store_byte,
	.fetch_range = pc_fetch_range,
	.store_range = pc_store_range,
	.wipe = pc_wipe,
	.restamp_checksum = pc_restamp_checksum,
};

} // namespace tarvo
