// Random values for the containers.
#include <tarvo/lib_services.h>

namespace tarvo {

u32 lib_random_below(u32 bound)
{
	u32 x = get_random_u32();
	// bound 0: the whole 32-bit range.
	return bound ? static_cast<u32>((static_cast<u64>(x) * bound) >> 32) : x;
}

} // namespace tarvo
