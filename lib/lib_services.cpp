// Fallbacks for the services the containers call weakly.
#include <tarvo/lib_services.h>

namespace tarvo {

u32 lib_random_below(u32 bound)
{
	u32 x;
	if (get_random_u32) {
		x = get_random_u32();
	} else {
		// No random source in this image: a local xorshift, so that at
		// least consecutive callers differ.
		static u32 state = 0x9e3779b9;
		x = __atomic_load_n(&state, __ATOMIC_RELAXED);
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		__atomic_store_n(&state, x, __ATOMIC_RELAXED);
	}
	// bound 0: the whole 32-bit range.
	return bound ? static_cast<u32>((static_cast<u64>(x) * bound) >> 32) : x;
}

} // namespace tarvo
