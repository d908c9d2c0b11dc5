// LZMA2: a sequence of chunks, each either stored bytes or LZMA data with
// known sizes, that may reset the dictionary, the LZMA state or the LZMA
// properties at chunk boundaries. Ends with a zero control byte.
#pragma once

#include "lzma.h"

namespace tarvo::xz {

struct Lzma2Decoder {
	LzmaDecoder lzma;
	bool need_dict_reset; // the first chunk must reset the dictionary
	bool need_props;      // no LZMA chunk before properties were given
};

// LZMA2 dictionary sizes are coded in one byte (properties of the filter
// in the block header); in single-call mode the size bounds nothing, so
// only the byte's validity matters.
[[nodiscard]] bool lzma2_dict_byte_valid(u8 byte);

// Decodes LZMA2 data from in[0..in_size) into dict until the end marker;
// *in_used is the number of bytes read, the end marker included.
[[nodiscard]] Result lzma2_decode(Lzma2Decoder& d, Dict& dict, const u8* in, size_t in_size,
				  size_t* in_used);

} // namespace tarvo::xz
