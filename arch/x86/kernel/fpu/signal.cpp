// FPU state in signal frames: the user-format (standard, non-compacted)
// XSAVE image with its software descriptor and trailing magic, written
// below the signal frame and read back at signal return.
//
// The registers are saved into and restored from a kernel bounce buffer
// that is then copied to or from user memory, so no save or restore
// instruction ever touches user memory: a fault in the copy is an ordinary
// copy failure, and a hostile image is checked before XRSTOR sees it.
#include <asm/fpu.h>
#include <asm/fpu_signal.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <asm/xstate.h>
#include <tarvo/sched.h>
#include <tarvo/signal_abi.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

bool xsave_on() { return fpu_kernel_config.max_features != 0; }

fpu_regs_state* current_state() { return cpu_current_task()->thread.fpu.state; }

// A 64-byte aligned scratch area for one user image.
struct bounce {
	void* raw;
	u8* area;
};

bool bounce_get(bounce* b, u32 size)
{
	b->raw = kzalloc(size + 64, GFP_KERNEL);
	b->area = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(b->raw) + 63) & ~63UL);
	return b->raw;
}

void bounce_put(bounce* b) { kfree(b->raw); }

// Makes the processor's registers the task's (they may belong to nobody
// after a switch), with the FPU lock held.
void regs_make_live()
{
	if (task_thread_flag(cpu_current_task(), TI_NEED_FPU_LOAD))
		switch_fpu_return();
}

void save_user_image(u8* area, u64 mask)
{
	if (!xsave_on()) {
		asm volatile("fxsave64 (%0)" : : "r"(area) : "memory");
		return;
	}
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	asm volatile("xsave64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory");
}

void restore_user_image(const u8* area, u64 mask, bool fx_only)
{
	if (fx_only || !xsave_on()) {
		asm volatile("fxrstor64 (%0)" : : "r"(area) : "memory");
		return;
	}
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	asm volatile("xrstor64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory");
}

template <typename T> T read_at(const u8* area, unsigned int off)
{
	T v;
	memcpy(&v, area + off, sizeof(v));
	return v;
}

template <typename T> void write_at(u8* area, unsigned int off, T v) { memcpy(area + off, &v, sizeof(v)); }

} // namespace

unsigned long fpu_sigframe_size()
{
	fpu_regs_state* st = current_state();
	return xsave_on() ? st->user_bytes + 4UL : st->user_bytes;
}

unsigned long fpu_sigframe_size_max()
{
	return xsave_on() ? fpu_user_config.max_size + 4UL : fpu_user_config.max_size;
}

unsigned long fpu_sigframe_alloc(unsigned long sp, unsigned long* area_out, unsigned long* size_out)
{
	unsigned long size = fpu_sigframe_size();
	unsigned long area = (sp - size) & ~63UL;
	*area_out = area;
	*size_out = size;
	return area;
}

bool fpu_copy_to_sigframe(unsigned long uarea, unsigned long size)
{
	if (!access_ok(reinterpret_cast<void*>(uarea), size))
		return false;
	fpu_regs_state* st = current_state();
	u32 user_bytes = st->user_bytes;
	bounce b;
	if (!bounce_get(&b, user_bytes + 4))
		return false;
	fpu_regs_lock();
	regs_make_live();
	save_user_image(b.area, st->user_features);
	fpu_regs_unlock();

	fpx_sw_bytes sw{};
	sw.magic1 = FP_XSTATE_MAGIC1;
	sw.extended_size = user_bytes + 4;
	sw.xfeatures = st->user_features;
	sw.xstate_size = user_bytes;
	memcpy(b.area + FP_SW_BYTES_OFFSET, &sw, sizeof(sw));
	unsigned long copy = user_bytes;
	if (xsave_on()) {
		write_at<u32>(b.area, user_bytes, FP_XSTATE_MAGIC2);
		// x87 and SSE are always restored, whatever a program edits.
		write_at<u64>(b.area, XSAVE_XSTATE_BV, read_at<u64>(b.area, XSAVE_XSTATE_BV) | 0x3);
		copy += 4;
	}
	bool ok = !copy_to_user(reinterpret_cast<void*>(uarea), b.area, copy);
	bounce_put(&b);
	return ok;
}

void fpu_clear_user_regs()
{
	fpu_regs_lock();
	fpu_restore_regs(&init_fpstate, XFEATURE_MASK_FULL_RESTORE);
	fpu_regs_mark_active();
	fpu_regs_unlock();
}

// Whether the image's descriptor describes a full XSAVE frame.
static bool sigframe_is_xsave(const u8* area, const fpx_sw_bytes* sw, u32 user_bytes)
{
	return sw->magic1 == FP_XSTATE_MAGIC1 && sw->xstate_size >= XSAVE_EXTENDED_OFFSET &&
	       sw->xstate_size <= user_bytes && sw->xstate_size <= sw->extended_size &&
	       read_at<u32>(area, sw->xstate_size) == FP_XSTATE_MAGIC2;
}

bool fpu_restore_sigframe(unsigned long uarea)
{
	if (!uarea) {
		fpu_clear_user_regs();
		return true;
	}
	fpu_regs_state* st = current_state();
	u32 user_bytes = st->user_bytes;
	unsigned long size = xsave_on() ? user_bytes + 4UL : user_bytes;
	bounce b;
	if (!access_ok(reinterpret_cast<void*>(uarea), size) || !bounce_get(&b, user_bytes + 4)) {
		fpu_clear_user_regs();
		return false;
	}
	bool ok = !copy_from_user(b.area, reinterpret_cast<void*>(uarea), size);
	bool fx_only = true;
	u64 requested = 0x3;
	if (ok && xsave_on()) {
		fpx_sw_bytes sw;
		memcpy(&sw, b.area + FP_SW_BYTES_OFFSET, sizeof(sw));
		if (sigframe_is_xsave(b.area, &sw, user_bytes)) {
			fx_only = false;
			requested = sw.xfeatures;
		}
		requested &= st->user_features;
		// XRSTOR faults on a compacted or reserved header and on features
		// the processor does not enable: such a frame is refused.
		u8 zero[XSAVE_HDR_SIZE - 8] = {};
		if (!fx_only && (memcmp(b.area + XSAVE_XCOMP_BV, zero, sizeof(zero)) ||
				 (read_at<u64>(b.area, XSAVE_XSTATE_BV) & ~fpu_user_config.max_features)))
			ok = false;
		write_at<u64>(b.area, XSAVE_XSTATE_BV, read_at<u64>(b.area, XSAVE_XSTATE_BV) & requested);
	}
	if (ok && (read_at<u32>(b.area, FXSAVE_MXCSR) & ~mxcsr_feature_mask))
		ok = false;
	if (ok) {
		fpu_regs_lock();
		if (fx_only && xsave_on()) {
			// The legacy part from the frame, everything else initial.
			fpu_restore_regs(&init_fpstate, XFEATURE_MASK_FULL_RESTORE);
			restore_user_image(b.area, 0, true);
		} else {
			restore_user_image(b.area, st->user_features, false);
		}
		fpu_regs_mark_active();
		fpu_regs_unlock();
	}
	bounce_put(&b);
	if (!ok)
		fpu_clear_user_regs();
	return ok;
}

} // namespace tarvo
