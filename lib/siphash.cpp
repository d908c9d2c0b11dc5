// SipHash-c-d over the four-word state. One template serves both
// strengths; the fixed-shape forms are the same steps unrolled, fed the
// words the buffer form would read.
#include <tarvo/bitops.h>
#include <tarvo/siphash.h>

namespace tarvo {

namespace {

template <int CompressionRounds, int FinalRounds>
class sip_state {
public:
	explicit sip_state(const siphash_key_t* key)
		: v0_(0x736f6d6570736575ULL ^ key->key[0]), v1_(0x646f72616e646f6dULL ^ key->key[1]),
		  v2_(0x6c7967656e657261ULL ^ key->key[0]), v3_(0x7465646279746573ULL ^ key->key[1])
	{
	}

	__always_inline void absorb(u64 m)
	{
		v3_ ^= m;
		for (int i = 0; i < CompressionRounds; i++)
			round();
		v0_ ^= m;
	}

	// The last word carries the total length in its top byte.
	__always_inline u64 finish(u64 tail, size_t len)
	{
		absorb(tail | (static_cast<u64>(len) << 56));
		v2_ ^= 0xff;
		for (int i = 0; i < FinalRounds; i++)
			round();
		return v0_ ^ v1_ ^ v2_ ^ v3_;
	}

private:
	__always_inline void round()
	{
		v0_ += v1_;
		v1_ = rol64(v1_, 13);
		v1_ ^= v0_;
		v0_ = rol64(v0_, 32);
		v2_ += v3_;
		v3_ = rol64(v3_, 16);
		v3_ ^= v2_;
		v0_ += v3_;
		v3_ = rol64(v3_, 21);
		v3_ ^= v0_;
		v2_ += v1_;
		v1_ = rol64(v1_, 17);
		v1_ ^= v2_;
		v2_ = rol64(v2_, 32);
	}

	u64 v0_, v1_, v2_, v3_;
};

using sip24 = sip_state<2, 4>;
using sip13 = sip_state<1, 3>;

inline u64 load_le64(const u8* p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v)); // little-endian machine, any alignment
	return v;
}

template <typename State>
u64 hash_buffer(const void* data, size_t len, const siphash_key_t* key)
{
	const u8* p = static_cast<const u8*>(data);
	const u8* end = p + (len - len % sizeof(u64));
	State s(key);
	for (; p != end; p += sizeof(u64))
		s.absorb(load_le64(p));
	u64 tail = 0;
	for (size_t i = 0; i < len % sizeof(u64); i++)
		tail |= static_cast<u64>(p[i]) << (8 * i);
	return s.finish(tail, len);
}

inline u64 pair(u32 first, u32 second) { return (static_cast<u64>(second) << 32) | first; }

} // namespace

u64 __siphash_unaligned(const void* data, size_t len, const siphash_key_t* key)
{
	return hash_buffer<sip24>(data, len, key);
}

u32 __hsiphash_unaligned(const void* data, size_t len, const hsiphash_key_t* key)
{
	return static_cast<u32>(hash_buffer<sip13>(data, len, key));
}

u64 siphash_1u64(u64 a, const siphash_key_t* key)
{
	sip24 s(key);
	s.absorb(a);
	return s.finish(0, 8);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t* key)
{
	sip24 s(key);
	s.absorb(a);
	s.absorb(b);
	return s.finish(0, 16);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t* key)
{
	sip24 s(key);
	s.absorb(a);
	s.absorb(b);
	s.absorb(c);
	return s.finish(0, 24);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t* key)
{
	sip24 s(key);
	s.absorb(a);
	s.absorb(b);
	s.absorb(c);
	s.absorb(d);
	return s.finish(0, 32);
}

u64 siphash_1u32(u32 a, const siphash_key_t* key)
{
	sip24 s(key);
	return s.finish(a, 4);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t* key)
{
	sip24 s(key);
	s.absorb(pair(a, b));
	return s.finish(c, 12);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t* key)
{
	sip13 s(key);
	return static_cast<u32>(s.finish(a, 4));
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t* key)
{
	sip13 s(key);
	s.absorb(pair(a, b));
	return static_cast<u32>(s.finish(0, 8));
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t* key)
{
	sip13 s(key);
	s.absorb(pair(a, b));
	return static_cast<u32>(s.finish(c, 12));
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t* key)
{
	sip13 s(key);
	s.absorb(pair(a, b));
	s.absorb(pair(c, d));
	return static_cast<u32>(s.finish(0, 16));
}

} // namespace tarvo
