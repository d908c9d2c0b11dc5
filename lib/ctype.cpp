// The shared character-class table (ISO 8859-1).
#include <tarvo/ctype.h>

namespace tarvo {

namespace {

constexpr u8 latin1_class(unsigned int c)
{
	if (c <= 0x08)
		return _C;
	if (c <= 0x0d)
		return _C | _S;
	if (c <= 0x1f)
		return _C;
	if (c == 0x20)
		return _S | _SP;
	if (c <= 0x2f)
		return _P;
	if (c <= 0x39)
		return _D;
	if (c <= 0x40)
		return _P;
	if (c <= 0x46)
		return _U | _X;
	if (c <= 0x5a)
		return _U;
	if (c <= 0x60)
		return _P;
	if (c <= 0x66)
		return _L | _X;
	if (c <= 0x7a)
		return _L;
	if (c <= 0x7e)
		return _P;
	if (c == 0x7f)
		return _C;
	if (c <= 0x9f)
		return 0;
	if (c == 0xa0)
		return _S | _SP;
	if (c <= 0xbf)
		return _P;
	if (c == 0xd7)
		return _P;
	if (c <= 0xde)
		return _U;
	if (c == 0xf7)
		return _P;
	return _L; // 0xdf and 0xe0-0xff
}

struct ctype_table {
	u8 v[256];
};

constexpr ctype_table make_table()
{
	ctype_table t{};
	for (unsigned int c = 0; c < 256; c++)
		t.v[c] = latin1_class(c);
	return t;
}

constexpr ctype_table table = make_table();

} // namespace

#define CT(i) table.v[i]
#define CT8(i) CT(i), CT(i + 1), CT(i + 2), CT(i + 3), CT(i + 4), CT(i + 5), CT(i + 6), CT(i + 7)
#define CT64(i) CT8(i), CT8(i + 8), CT8(i + 16), CT8(i + 24), CT8(i + 32), CT8(i + 40), CT8(i + 48), CT8(i + 56)

const u8 _ctype[256] = { CT64(0), CT64(64), CT64(128), CT64(192) };

} // namespace tarvo
