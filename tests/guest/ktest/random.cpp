// The random-number generator in the image: readiness through the jitter
// source, bounded values, batches refilled per key generation, and the
// getrandom flag rules.
#include <tarvo/errno.h>
#include <tarvo/random.h>
#include <tarvo/string.h>

#include "../../../drivers/char/random_internal.h"
#include "ktest.h"

namespace tarvo {

long do_getrandom(char* ubuf, size_t len, unsigned int flags);

KTEST(random_generator)
{
	// Flags outside 0x7, and 0x2 with 0x4, are refused before anything else.
	KEXPECT(do_getrandom(nullptr, 16, 0x8) == -EINVAL);
	KEXPECT(do_getrandom(nullptr, 16, 0x6) == -EINVAL);
	if (!rng_is_initialized())
		KEXPECT(do_getrandom(nullptr, 16, 0x1) == -EAGAIN);

	// Output before readiness already differs call to call.
	u8 a[48], b[48];
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KEXPECT(memcmp(a, b, sizeof(a)) != 0);

	KEXPECT(wait_for_random_bytes() == 0);
	KEXPECT(rng_is_initialized());
	KEXPECT(random_credited_bits() == 256);

	for (int i = 0; i < 1000; i++) {
		KEXPECT(__get_random_u32_below(1) == 0);
		KEXPECT(__get_random_u32_below(10) < 10);
	}
	// A new key generation refills the batches on their next use.
	u64 epoch = random_key_epoch();
	(void)get_random_u64();
	generator_reseed();
	KEXPECT(random_key_epoch() == epoch + 1);
	u64 x = get_random_u64(), y = get_random_u64();
	KEXPECT(x != y);
	// The all-ones generation is skipped.
	random_set_key_epoch_for_test(0xfffffffffffffffeull);
	generator_reseed();
	KEXPECT(random_key_epoch() == 0);
}

} // namespace tarvo
