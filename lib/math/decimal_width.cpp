#include <tarvo/math.h>

namespace tarvo {

int decimal_width(int v)
{
	int width = v < 0 ? 2 : 1;
	// In unsigned arithmetic so that INT_MIN has a magnitude too.
	unsigned int mag = v < 0 ? 0U - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
	for (unsigned long long p = 10; p <= mag; p *= 10)
		width++;
	return width;
}

} // namespace tarvo
