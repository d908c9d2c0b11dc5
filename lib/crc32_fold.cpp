// CRC-32 folding with PCLMULQDQ (see crc32_fold.h). Only this file uses the
// vector registers; the kernel holds them in a vector section for the
// duration of one fold.
#include "crc32_fold.h"

#ifdef TARVO_KERNEL
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <tarvo/preempt.h>
#endif

namespace tarvo::crc_detail {

#ifdef TARVO_KERNEL
bool fold_acquire()
{
	if (!boot_cpu_has(X86_FEATURE_PCLMULQDQ))
		return false;
	preempt_disable();
	if (!irq_fpu_usable()) {
		preempt_enable();
		return false;
	}
	kernel_fpu_begin();
	return true;
}

void fold_release()
{
	kernel_fpu_end();
	preempt_enable();
}
#else
bool fold_acquire()
{
	static const bool has_clmul = __builtin_cpu_supports("pclmul");
	return has_clmul;
}

void fold_release() {}
#endif

namespace {

using lane = long long __attribute__((vector_size(16)));

#define FOLD_TARGET __attribute__((target("sse2,pclmul")))

FOLD_TARGET inline lane load(const void* p)
{
	lane v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

// x times x^D modulo P, short of 128 bits: each half times its multiplier.
FOLD_TARGET inline lane fold(lane x, lane k)
{
	return __builtin_ia32_pclmulqdq128(x, k, 0x00) ^ __builtin_ia32_pclmulqdq128(x, k, 0x11);
}

} // namespace

FOLD_TARGET void fold_blocks(u32 crc, const u8* p, size_t len, const fold_constants& k, u8 rest[16])
{
	const lane by_four = load(k.by_four);
	const lane by_one = load(k.by_one);
	lane l0 = load(p) ^ lane{crc, 0};
	lane l1 = load(p + 16);
	lane l2 = load(p + 32);
	lane l3 = load(p + 48);
	for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
		l0 = fold(l0, by_four) ^ load(p);
		l1 = fold(l1, by_four) ^ load(p + 16);
		l2 = fold(l2, by_four) ^ load(p + 32);
		l3 = fold(l3, by_four) ^ load(p + 48);
	}
	lane x = fold(l0, by_one) ^ l1;
	x = fold(x, by_one) ^ l2;
	x = fold(x, by_one) ^ l3;
	for (; len >= 16; p += 16, len -= 16)
		x = fold(x, by_one) ^ load(p);
	__builtin_memcpy(rest, &x, sizeof(x));
}

} // namespace tarvo::crc_detail
