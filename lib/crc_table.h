// Compile-time CRC tables. Entry i is the CRC register after feeding byte i
// into a zero register, in the direction of the algorithm.
#pragma once

#include <tarvo/types.h>

namespace tarvo::crc_detail {

template <typename T>
struct byte_table {
	T entry[256];
};

// Least significant bit first, for a reflected polynomial.
template <typename T>
constexpr byte_table<T> reflected_table(T poly)
{
	byte_table<T> t{};
	for (unsigned int i = 0; i < 256; i++) {
		T crc = static_cast<T>(i);
		for (int bit = 0; bit < 8; bit++)
			crc = static_cast<T>((crc >> 1) ^ ((crc & 1) ? poly : 0));
		t.entry[i] = crc;
	}
	return t;
}

// Most significant bit first.
template <typename T>
constexpr byte_table<T> msb_first_table(T poly)
{
	constexpr unsigned int width = sizeof(T) * 8;
	constexpr T top = static_cast<T>(T(1) << (width - 1));
	byte_table<T> t{};
	for (unsigned int i = 0; i < 256; i++) {
		T crc = static_cast<T>(static_cast<T>(i) << (width - 8));
		for (int bit = 0; bit < 8; bit++)
			crc = static_cast<T>((crc & top) ? (crc << 1) ^ poly : crc << 1);
		t.entry[i] = crc;
	}
	return t;
}

} // namespace tarvo::crc_detail
