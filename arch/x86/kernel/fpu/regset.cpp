// The FX and XSTATE register sets of a task, for a tracer that stopped it
// (and the current task, whose registers are saved first).
#include <asm/fpu.h>
#include <asm/fpu_regset.h>
#include <asm/thread_state.h>
#include <asm/xstate.h>
#include <tarvo/errno.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

bool xsave_on() { return fpu_kernel_config.max_features != 0; }

// The software descriptor of images given to tracers: the user maximum
// feature mask in its first word.
const u8* regset_sw_bytes()
{
	static u8 bytes[48];
	u64 features = fpu_user_config.max_features;
	memcpy(bytes, &features, sizeof(features));
	return bytes;
}

fpu_regs_state* synced_state(task_struct* t)
{
	if (t == cpu_current_task())
		fpu_state_sync(&t->thread.fpu);
	return t->thread.fpu.state;
}

void regset_write(task_struct* t, xstate_copy_mode mode, u8* to, unsigned int size)
{
	fpu_regs_state* st = synced_state(t);
	xstate_image_source src{ st->regs, init_fpstate.regs, st->user_features, regset_sw_bytes() };
	xstate_to_user_format(to, size, &src, ~0ULL, t->thread.pkru, mode);
}

} // namespace

int fx_regset_get(task_struct* t, void* to, unsigned int size)
{
	if (xsave_on()) {
		u8 image[FXSAVE_SIZE];
		regset_write(t, xstate_copy_mode::fx, image, sizeof(image));
		memcpy(to, image, size < FXSAVE_SIZE ? size : FXSAVE_SIZE);
	} else {
		memcpy(to, synced_state(t)->regs, size < FXSAVE_SIZE ? size : FXSAVE_SIZE);
	}
	return static_cast<int>(size < FXSAVE_SIZE ? size : FXSAVE_SIZE);
}

int fx_regset_set(task_struct* t, unsigned int pos, unsigned int count, const void* from)
{
	if (pos != 0 || count != FXSAVE_SIZE)
		return -EINVAL;
	u32 mxcsr;
	memcpy(&mxcsr, static_cast<const u8*>(from) + FXSAVE_MXCSR, sizeof(mxcsr));
	if (mxcsr & ~mxcsr_feature_mask)
		return -EINVAL;
	fpu_regs_state* st = synced_state(t);
	t->thread.fpu.loaded_cpu = FPU_NOT_LOADED;
	memcpy(st->regs, from, FXSAVE_SIZE);
	if (xsave_on()) {
		u64 bv;
		memcpy(&bv, st->regs + XSAVE_XSTATE_BV, sizeof(bv));
		bv |= 0x3;
		memcpy(st->regs + XSAVE_XSTATE_BV, &bv, sizeof(bv));
	}
	return 0;
}

int xstate_regset_get(task_struct* t, void* to, unsigned int size)
{
	if (!xsave_on())
		return -ENODEV;
	unsigned int full = fpu_user_config.max_size;
	auto* image = static_cast<u8*>(kzalloc(full, GFP_KERNEL));
	if (!image)
		return -ENOMEM;
	regset_write(t, xstate_copy_mode::xsave, image, full);
	unsigned int n = size < full ? size : full;
	memcpy(to, image, n);
	kfree(image);
	return static_cast<int>(n);
}

int xstate_regset_set(task_struct* t, unsigned int pos, unsigned int count, const void* from)
{
	if (!xsave_on())
		return -ENODEV;
	if (pos != 0 || count != fpu_user_config.max_size)
		return -EFAULT;
	fpu_regs_state* st = synced_state(t);
	t->thread.fpu.loaded_cpu = FPU_NOT_LOADED;
	return xstate_from_user_format(st->regs, static_cast<const u8*>(from), st->user_features, mxcsr_feature_mask,
				       &t->thread.pkru);
}

} // namespace tarvo
