// min, max and clamp that refuse to compare values of different types
// (the _t forms convert both sides to the named type first).
#pragma once

namespace tarvo {

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }

template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }

template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

template <typename T, typename A, typename B>
constexpr T min_t(A a, B b) { return min<T>(static_cast<T>(a), static_cast<T>(b)); }

template <typename T, typename A, typename B>
constexpr T max_t(A a, B b) { return max<T>(static_cast<T>(a), static_cast<T>(b)); }

template <typename T, typename V, typename L, typename H>
constexpr T clamp_t(V v, L lo, H hi)
{
	return clamp<T>(static_cast<T>(v), static_cast<T>(lo), static_cast<T>(hi));
}

} // namespace tarvo
