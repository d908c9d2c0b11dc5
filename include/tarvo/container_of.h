// From a member back to the record that embeds it.
#pragma once

#include <stddef.h>

#define container_of(ptr, type, member)                                                          \
	({                                                                                       \
		static_assert(__builtin_types_compatible_p(__typeof__(*(ptr)),                   \
							   __typeof__(((type*)0)->member)),     \
			      "container_of: pointer does not match the member's type");         \
		reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)); \
	})
