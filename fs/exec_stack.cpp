// The tables a new program finds below its strings: argc, the argument and
// environment pointers, the auxiliary vector, 16 random bytes and the
// platform name, laid out as one image the exec path copies to the stack.
#include <tarvo/binfmts.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

static constexpr char PLATFORM[] = "x86_64";

static void put_word(u8* image, u64 sp, u64 addr, u64 value) { memcpy(image + (addr - sp), &value, 8); }

// Stores the pointers of `count` strings starting at *addr; *addr ends
// after the last one.
static long put_string_pointers(const stack_plan& plan, u8* image, u64 sp, u64* slot, u64* addr, int count)
{
	for (int i = 0; i < count; i++) {
		long len = plan.string_len(plan.ctx, *addr);
		if (len <= 0 || static_cast<u64>(len) > MAX_ARG_STRLEN)
			return -EINVAL;
		put_word(image, sp, *slot, *addr);
		*slot += 8;
		*addr += static_cast<u64>(len);
	}
	put_word(image, sp, *slot, 0);
	*slot += 8;
	return 0;
}

long stack_image_build(const stack_plan& plan, u8* image, size_t image_len, u64* sp_out, u64* arg_end, u64* env_end)
{
	const u64 platform = plan.top - sizeof(PLATFORM);
	const u64 random = platform - 16;
	const u64 words = 2 * static_cast<u64>(plan.auxv_count) + plan.argc + plan.envc + 3;
	const u64 sp = (random - 8 * words) & ~u64{15};
	if (plan.top - sp > image_len)
		return -E2BIG;
	memset(image, 0, plan.top - sp);
	memcpy(image + (platform - sp), PLATFORM, sizeof(PLATFORM));
	memcpy(image + (random - sp), plan.random, 16);

	u64 slot = sp;
	put_word(image, sp, slot, static_cast<u64>(plan.argc));
	slot += 8;
	u64 addr = plan.strings_start;
	long err = put_string_pointers(plan, image, sp, &slot, &addr, plan.argc);
	if (err)
		return err;
	*arg_end = addr;
	err = put_string_pointers(plan, image, sp, &slot, &addr, plan.envc);
	if (err)
		return err;
	*env_end = addr;
	for (int i = 0; i < plan.auxv_count; i++) {
		u64 value = plan.auxv[i].value;
		if (plan.auxv[i].type == AT_RANDOM)
			value = random;
		else if (plan.auxv[i].type == AT_PLATFORM)
			value = platform;
		put_word(image, sp, slot, plan.auxv[i].type);
		put_word(image, sp, slot + 8, value);
		slot += 16;
	}
	*sp_out = sp;
	return static_cast<long>(plan.top - sp);
}

} // namespace tarvo
