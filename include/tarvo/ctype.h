// Character classes of the ISO 8859-1 set, from one shared 256-entry table:
// every case, digit and space test in the kernel reads it.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr u8 _U = 0x01;  // upper-case letter
constexpr u8 _L = 0x02;  // lower-case letter
constexpr u8 _D = 0x04;  // decimal digit
constexpr u8 _C = 0x08;  // control
constexpr u8 _P = 0x10;  // punctuation
constexpr u8 _S = 0x20;  // space
constexpr u8 _X = 0x40;  // hexadecimal letter
constexpr u8 _SP = 0x80; // hard space

extern const u8 _ctype[256];

inline u8 __ismask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return __ismask(c) & _D; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }

// Latin-1 capitals fold too: whatever the table calls upper moves by 0x20.
inline unsigned char tolower(int c)
{
	return isupper(c) ? static_cast<unsigned char>(c + 0x20) : static_cast<unsigned char>(c);
}

inline unsigned char toupper(int c)
{
	return islower(c) && static_cast<u8>(c) != 0xdf && static_cast<u8>(c) != 0xff
		       ? static_cast<unsigned char>(c - 0x20)
		       : static_cast<unsigned char>(c);
}

// ASCII-only fold for letters the caller knows to be letters: 'X' and 'x'
// both give 'x'.
inline char _tolower(char c) { return c | 0x20; }

} // namespace tarvo
