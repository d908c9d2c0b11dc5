// Error-encoded pointers: the last 4095 addresses carry a negative error
// number instead of an object.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

constexpr long MAX_ERRNO = 4095;

[[nodiscard]] __always_inline bool IS_ERR_VALUE(unsigned long x)
{
	return unlikely(x >= static_cast<unsigned long>(-MAX_ERRNO));
}

template <typename T = void>
[[nodiscard]] __always_inline T* ERR_PTR(long error)
{
	return reinterpret_cast<T*>(error);
}

[[nodiscard]] __always_inline long PTR_ERR(const void* ptr)
{
	return reinterpret_cast<long>(ptr);
}

[[nodiscard]] __always_inline bool IS_ERR(const void* ptr)
{
	return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr));
}

[[nodiscard]] __always_inline bool IS_ERR_OR_NULL(const void* ptr)
{
	return !ptr || IS_ERR(ptr);
}

template <typename T>
[[nodiscard]] __always_inline T* ERR_CAST(const void* ptr)
{
	return reinterpret_cast<T*>(const_cast<void*>(ptr));
}

} // namespace tarvo
