// The whole-buffer decoders (gzip, bzip2, XZ) on arbitrary input: the first
// byte picks the decoder, the rest is its input. The second byte's low bit
// picks the output: a fixed buffer the decoder must stay within, or a sink
// that keeps a running count. XZ always gets the fixed buffer: without one it
// doubles its own while input remains, up to 4 GiB, even for a header it
// cannot read.
#include <cstddef>
#include <cstdint>
#include <tarvo/decompress.h>

namespace {

constexpr long OUTPUT_LIMIT = 8 << 20; // a decoder that runs away stops here

struct Sink {
	long total;
};

long count_output(void* ctx, const void*, size_t len)
{
	auto* s = static_cast<Sink*>(ctx);
	if (s->total > OUTPUT_LIMIT)
		return 0; // refusing output ends the decoder with an error
	s->total += long(len);
	return long(len);
}

void ignore_error(void*, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1)
		return 0;
	const tarvo::decompress_fn decoders[] = {tarvo::gunzip, tarvo::bunzip2, tarvo::unxz};
	tarvo::decompress_fn decode = decoders[data[0] % 3];
	static uint8_t fixed[1 << 20];
	Sink sink{0};
	tarvo::decompress_io io{nullptr, count_output, ignore_error, &sink, nullptr, 0};
	bool to_buffer = size < 2 || (data[1] & 1) || decode == tarvo::unxz;
	if (to_buffer) {
		io.out = fixed;
		io.out_len = sizeof(fixed);
	}
	size_t consumed = 0;
	(void)decode(data + 1, size - 1, io, &consumed);
	if (consumed > size - 1)
		__builtin_trap(); // a decoder may not claim more input than it had
	return 0;
}
