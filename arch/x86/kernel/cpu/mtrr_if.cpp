// /proc/mtrr: the variable ranges in use, text commands that add and
// remove ranges, and the binary commands of the ioctl interface. A file
// remembers the ranges it added with counting and gives them back when it
// is closed.
#include <asm/mtrr.h>
#include <tarvo/cpumask.h>
#include <tarvo/smp.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

constexpr unsigned int X86_FEATURE_MTRR = feature(0, 12);
constexpr unsigned int X86_FEATURE_K6_MTRR = feature(3, 1);
constexpr unsigned int X86_FEATURE_CYRIX_ARR = feature(3, 2);
constexpr unsigned int X86_FEATURE_CENTAUR_MCR = feature(3, 3);
constexpr size_t LINE_MAX = 79;

// The binary command records.
struct mtrr_sentry {
	u64 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry) == 16);

struct mtrr_gentry {
	u64 base;
	u32 size;
	u32 regnum;
	u32 type;
	u32 pad;
};
static_assert(sizeof(mtrr_gentry) == 24);

constexpr unsigned int ioc(unsigned int dir, unsigned int nr, unsigned int size)
{
	return dir << 30 | size << 16 | 'M' << 8 | nr;
}
constexpr unsigned int IOW = 1, IOWR = 3;
constexpr unsigned int SET = sizeof(mtrr_sentry), GET = sizeof(mtrr_gentry);
enum : unsigned int {
	ADD_ENTRY = ioc(IOW, 0, SET), SET_ENTRY = ioc(IOW, 1, SET), DEL_ENTRY = ioc(IOW, 2, SET),
	GET_ENTRY = ioc(IOWR, 3, GET), KILL_ENTRY = ioc(IOW, 4, SET), ADD_PAGE_ENTRY = ioc(IOW, 5, SET),
	SET_PAGE_ENTRY = ioc(IOW, 6, SET), DEL_PAGE_ENTRY = ioc(IOW, 7, SET), GET_PAGE_ENTRY = ioc(IOWR, 8, GET),
	KILL_PAGE_ENTRY = ioc(IOW, 9, SET),
};
static_assert(ADD_ENTRY == 0x40104D00 && GET_ENTRY == 0xC0184D03 && KILL_PAGE_ENTRY == 0x40104D09);

seq_file* seq_of(file* f) { return static_cast<seq_file*>(f->f_private); }

// The file's own counts of the ranges it added, allocated on first use.
u32* file_counts(file* f, bool make)
{
	seq_file* m = seq_of(f);
	if (!m->sf_private && make)
		m->sf_private = kcalloc(mtrr_var_count, sizeof(u32), GFP_KERNEL);
	return static_cast<u32*>(m->sf_private);
}

int show(seq_file* m, void*)
{
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		unsigned long base, size;
		mtrr_type type;
		mtrr_active_ops->get(i, &base, &size, &type);
		if (!size) {
			mtrr_usage_count[i] = 0;
			continue;
		}
		const bool kib = size < 256;
		seq_printf(m, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i, base, base >> 8,
			   kib ? size * 4 : size >> 8, kib ? 'K' : 'M', mtrr_usage_count[i], mtrr_type_name(type));
	}
	return 0;
}

int open(inode*, file* f)
{
	if (!mtrr_active_ops)
		return -EIO;
	if (!mtrr_active_ops->get)
		return -ENXIO;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return single_open(f, show, nullptr);
}

int release(inode* i, file* f)
{
	if (u32* counts = file_counts(f, false)) {
		for (unsigned int reg = 0; reg < mtrr_var_count; reg++)
			for (; counts[reg]; counts[reg]--)
				(void)mtrr_del(static_cast<int>(reg), 0, 0);
		kfree(counts);
		seq_of(f)->sf_private = nullptr;
	}
	return single_release(i, f);
}

ssize_t write(file*, const char* ubuf, size_t count, s64*)
{
	char line[LINE_MAX + 1] = {};
	const size_t n = count < LINE_MAX ? count : LINE_MAX;
	if (copy_from_user(line, ubuf, n))
		return -EFAULT;
	if (n && line[n - 1] == '\n')
		line[n - 1] = '\0';
	mtrr_command cmd;
	if (int err = mtrr_parse_command(line, &cmd))
		return err;
	const int err = cmd.disable ? mtrr_del_page(static_cast<int>(cmd.reg), 0, 0)
				    : mtrr_add_page(cmd.base >> 12, cmd.size >> 12, cmd.type, true);
	return err < 0 ? err : static_cast<ssize_t>(n);
}

// A counted addition or removal of this file, in pages.
int file_add(file* f, unsigned long base, unsigned long size, unsigned int type)
{
	u32* counts = file_counts(f, true);
	if (!counts)
		return -ENOMEM;
	const int reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		counts[reg]++;
	return reg;
}

int file_del(file* f, unsigned long base, unsigned long size)
{
	const int reg = mtrr_del_page(-1, base, size);
	u32* counts = file_counts(f, false);
	if (reg >= 0 && counts) {
		if (!counts[reg])
			return -EINVAL;
		counts[reg]--;
	}
	return reg;
}

long get_entry(mtrr_gentry* g, bool bytes)
{
	if (g->regnum >= mtrr_var_count)
		return -EINVAL;
	unsigned long base, size;
	mtrr_type type;
	mtrr_active_ops->get(g->regnum, &base, &size, &type);
	const bool fits = bytes ? base + size - 1 <= 0xfffff && size <= 0xfffff : size <= 0xffffffffUL;
	if (!fits || !size) {
		g->base = g->size = g->type = 0;
	} else {
		g->base = bytes ? static_cast<u64>(base) << 12 : base;
		g->size = static_cast<u32>(bytes ? size << 12 : size);
		g->type = type;
	}
	return 0;
}

long set_entry(file* f, unsigned int cmd, const mtrr_sentry* s)
{
	const bool bytes = cmd <= KILL_ENTRY;
	if (bytes && ((s->base | s->size) & 0xfff))
		return -EINVAL;
	const unsigned long base = bytes ? s->base >> 12 : s->base, size = bytes ? s->size >> 12 : s->size;
	switch (cmd) {
	case ADD_ENTRY:
	case ADD_PAGE_ENTRY: return file_add(f, base, size, s->type);
	case SET_ENTRY:
	case SET_PAGE_ENTRY: return mtrr_add_page(base, size, s->type, false);
	case DEL_ENTRY:
	case DEL_PAGE_ENTRY: return file_del(f, base, size);
	default: return mtrr_del_page(-1, base, size);
	}
}

long ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	void* user = reinterpret_cast<void*>(arg);
	switch (cmd) {
	case GET_ENTRY:
	case GET_PAGE_ENTRY: {
		mtrr_gentry g;
		if (copy_from_user(&g, user, sizeof(g)))
			return -EFAULT;
		if (long err = get_entry(&g, cmd == GET_ENTRY))
			return err;
		return copy_to_user(user, &g, sizeof(g)) ? -EFAULT : 0;
	}
	case ADD_ENTRY: case SET_ENTRY: case DEL_ENTRY: case KILL_ENTRY:
	case ADD_PAGE_ENTRY: case SET_PAGE_ENTRY: case DEL_PAGE_ENTRY: case KILL_PAGE_ENTRY: {
		mtrr_sentry s;
		if (copy_from_user(&s, user, sizeof(s)))
			return -EFAULT;
		const long r = set_entry(f, cmd, &s);
		return r < 0 ? r : r > 0 ? r : 0;
	}
	default: return -ENOTTY;
	}
}

const proc_entry_ops mtrr_ops = {
	.flags = 0,
	.open = open,
	.read = seq_read,
	.read_iter = nullptr,
	.write = write,
	.llseek = seq_lseek,
	.release = release,
	.poll = nullptr,
	.ioctl = ioctl,
	.mmap = nullptr,
	.get_unmapped_area = nullptr,
};

// The registers are read here, before any driver can ask for a range;
// then the control file.
int mtrr_control_file_init()
{
	// The boot CPU's registers: the firmware may leave the others bare.
	(void)smp_call_on_cpu(cpumask_first(cpu_online_mask), [](void*) {
		mtrr_boot_setup();
		return 0;
	}, nullptr, false);
	if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
	    !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	return proc_create("mtrr", 0644, nullptr, &mtrr_ops) ? 0 : -ENOMEM;
}
arch_initcall(mtrr_control_file_init);

} // namespace

} // namespace tarvo
