// The memory-type range registers in the image: found at start-up, and
// changed on every CPU at once with each register's use counted.
#include <asm/cpu_probe.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>
#include <tarvo/stop_machine.h>
#include <tarvo/string.h>

namespace tarvo {

void cache_bracket_enter();
void cache_bracket_leave();

static u32 mtrr_trim_disabled;

namespace {

constexpr unsigned int X86_FEATURE_MTRR = feature(0, 12);

// Serialises additions and removals (and their use counts).
DEFINE_MUTEX(mtrr_mutex);

struct mtrr_change {
	unsigned int reg;
	unsigned long base, size;
	mtrr_type type;
};

int change_on_cpu(void* data)
{
	const mtrr_change* c = static_cast<const mtrr_change*>(data);
	unsigned long flags;
	local_irq_save(flags);
	cache_bracket_enter();
	mtrr_active_ops->set(c->reg, c->base, c->size, c->type);
	cache_bracket_leave();
	local_irq_restore(flags);
	return 0;
}

// Every online CPU writes the register with all others stopped (hot-plug
// read lock held).
void set_all(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	mtrr_change c = {reg, base, size, type};
	(void)stop_machine_run(change_on_cpu, &c, cpu_online_mask);
}

// An uncachable range may hold ranges of any type (the stricter type
// wins), and write-through and write-back ranges may nest.
bool types_compatible(unsigned int a, unsigned int b)
{
	if (a == b || a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE)
		return true;
	return (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) ||
	       (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

int mtrr_param(char* value)
{
	if (!value || strcmp(value, "debug"))
		return -EINVAL;
	mtrr_debug_on = true;
	return 0;
}
early_param("mtrr", mtrr_param);

int disable_trim_param(char*)
{
	mtrr_trim_disabled = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_trim_param);

} // namespace

void mtrr_boot_setup()
{
	mtrr_phys_hi_set(boot_cpu_data.phys_bits);
	const char* why = "(not available)";
	if (boot_cpu_has(X86_FEATURE_MTRR)) {
		mtrr_active_ops = &mtrr_generic_ops;
		u64 cap = 0;
		(void)cpu_probe->read_msr_safe(MSR_MTRRcap, &cap);
		mtrr_var_count = static_cast<u32>(cap & 0xff);
		for (u32& n : mtrr_usage_count)
			n = 1;
		if (!mtrr_read_boot_state()) {
			mtrr_active_ops = nullptr;
			why = "by BIOS";
		}
	}
	if (!mtrr_active_ops) {
		pr_info("MTRRs disabled %s\n", why);
		return;
	}
	// The CPUs started before this read take the boot CPU's ranges now.
	smp_call_function([](void*) { mtrr_ap_copy_boot_state(); }, nullptr, 1);
}

// The firmware may leave a started CPU's ranges unlike the boot CPU's:
// every CPU must translate memory types alike (interrupts are off). A CPU
// started before the boot CPU's ranges were read finds none to copy.
void mtrr_ap_copy_boot_state()
{
	if (!mtrr_active_ops)
		return;
	cache_bracket_enter();
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		const mtrr_var_range* r = &mtrr_state.var_ranges[i];
		native_write_msr(mtrr_base_msr(i), (static_cast<u64>(r->base_hi) << 32) | r->base_lo);
		native_write_msr(mtrr_mask_msr(i), (static_cast<u64>(r->mask_hi) << 32) | r->mask_lo);
	}
	cache_bracket_leave();
}

int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!mtrr_active_ops)
		return -ENXIO;
	if (int err = mtrr_active_ops->validate_add_page(base, size, type))
		return err;
	if (type >= MTRR_NUM_TYPES) {
		pr_warn("mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !mtrr_active_ops->have_wrcomb()) {
		pr_warn("mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		pr_warn("mtrr: zero sized request\n");
		return -EINVAL;
	}
	cpus_read_lock();
	int result = -EINVAL;
	{
		MutexGuard guard(mtrr_mutex);
		// The same range again only counts one more use; a partial overlap,
		// or a range inside one of an incompatible type, is refused.
		for (unsigned int i = 0; i < mtrr_var_count; i++) {
			unsigned long lbase, lsize;
			mtrr_type ltype;
			mtrr_active_ops->get(i, &lbase, &lsize, &ltype);
			if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
				continue;
			if (base < lbase || base + size - 1 > lbase + lsize - 1) {
				pr_warn("mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase,
					lsize);
				goto out;
			}
			if (ltype != type) {
				if (types_compatible(type, ltype))
					continue;
				pr_warn("mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
					mtrr_type_name(ltype), mtrr_type_name(type));
				goto out;
			}
			if (base != lbase || size != lsize)
				continue;
			if (increment)
				mtrr_usage_count[i]++;
			result = static_cast<int>(i);
			goto out;
		}
		result = mtrr_active_ops->get_free_region(base, size, -1);
		if (result < 0) {
			pr_info("mtrr: no more MTRRs available\n");
			goto out;
		}
		set_all(static_cast<unsigned int>(result), base, size, static_cast<mtrr_type>(type));
		mtrr_usage_count[result] = 1;
	}
out:
	cpus_read_unlock();
	return result;
}

int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_active_ops)
		return -ENODEV;
	cpus_read_lock();
	int result = -EINVAL;
	{
		MutexGuard guard(mtrr_mutex);
		if (reg < 0) {
			for (unsigned int i = 0; i < mtrr_var_count; i++) {
				unsigned long lbase, lsize;
				mtrr_type ltype;
				mtrr_active_ops->get(i, &lbase, &lsize, &ltype);
				if (lbase == base && lsize == size) {
					reg = static_cast<int>(i);
					break;
				}
			}
			if (reg < 0) {
				pr_debug("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
				goto out;
			}
		}
		if (static_cast<u32>(reg) >= mtrr_var_count) {
			pr_warn("mtrr: register: %d too big\n", reg);
			goto out;
		}
		unsigned long lbase, lsize;
		mtrr_type ltype;
		mtrr_active_ops->get(static_cast<unsigned int>(reg), &lbase, &lsize, &ltype);
		if (lsize < 1) {
			pr_warn("mtrr: MTRR %d not used\n", reg);
			goto out;
		}
		if (mtrr_usage_count[reg] < 1) {
			pr_warn("mtrr: reg: %d has count=0\n", reg);
			goto out;
		}
		if (--mtrr_usage_count[reg] < 1)
			set_all(static_cast<unsigned int>(reg), 0, 0, MTRR_TYPE_UNCACHABLE);
		result = reg;
	}
out:
	cpus_read_unlock();
	return result;
}

// Byte units: base and size must be whole pages.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if ((base | size) & 0xfff)
		return -EINVAL;
	return mtrr_add_page(base >> 12, size >> 12, type, increment);
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if ((base | size) & 0xfff)
		return -EINVAL;
	return mtrr_del_page(reg, base >> 12, size >> 12);
}

} // namespace tarvo
