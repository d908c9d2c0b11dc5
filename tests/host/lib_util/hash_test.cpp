// SipHash against the published vectors (through an independent model for
// every length) and the CRCs against Python's zlib and bit-at-a-time models.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <tarvo/crc-t10dif.h>
#include <tarvo/crc16.h>
#include <tarvo/crc32.h>
#include <tarvo/crc64.h>
#include <tarvo/moduleparam.h>
#include <tarvo/siphash.h>

#include "../../../lib/crc32_fold.h"
#include "util_vectors.h"

using namespace tarvo;

// The parameter section's bounds, which the linker provides.
extern "C" const module_param_record __start___param[] __attribute__((weak));
extern "C" const module_param_record __stop___param[] __attribute__((weak));

namespace {

const siphash_key_t test_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};

std::vector<u8> counting_bytes(size_t n)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<u8>(i);
	return v;
}

TEST(SipHash, PublishedVectorsEveryLength)
{
	for (size_t n = 0; n < 64; n++) {
		auto msg = counting_bytes(n + 1);
		// Also from an odd address: the buffer form reads any alignment.
		EXPECT_EQ(__siphash_unaligned(msg.data(), n, &test_key), sip24_vectors[n]) << n;
		std::vector<u8> shifted(n + 1);
		std::memcpy(shifted.data() + 1, msg.data(), n);
		EXPECT_EQ(__siphash_unaligned(shifted.data() + 1, n, &test_key), sip24_vectors[n]) << n;
		EXPECT_EQ(__hsiphash_unaligned(msg.data(), n, &test_key), sip13_vectors[n]) << n;
	}
	EXPECT_EQ(sip24_vectors[0], 0x726fdb47dd0e0e31ULL);
	EXPECT_EQ(sip24_vectors[15], 0xa129ca6149be45e5ULL);
}

TEST(SipHash, FixedShapesEqualBufferForm)
{
	const u64 w[4] = {0x1122334455667788ULL, 0x99aabbccddeeff00ULL, 0x0123456789abcdefULL, 0xfedcba9876543210ULL};
	const u32 h[4] = {0xdeadbeef, 0x01234567, 0x89abcdef, 0x76543210};
	auto buf = [](const void* p, size_t n) { return __siphash_unaligned(p, n, &test_key); };
	auto hbuf = [](const void* p, size_t n) { return __hsiphash_unaligned(p, n, &test_key); };
	EXPECT_EQ(siphash_1u64(w[0], &test_key), buf(w, 8));
	EXPECT_EQ(siphash_2u64(w[0], w[1], &test_key), buf(w, 16));
	EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &test_key), buf(w, 24));
	EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &test_key), buf(w, 32));
	EXPECT_EQ(siphash_1u32(h[0], &test_key), buf(h, 4));
	EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &test_key), buf(h, 12));
	EXPECT_EQ(hsiphash_1u32(h[0], &test_key), hbuf(h, 4));
	EXPECT_EQ(hsiphash_2u32(h[0], h[1], &test_key), hbuf(h, 8));
	EXPECT_EQ(hsiphash_3u32(h[0], h[1], h[2], &test_key), hbuf(h, 12));
	EXPECT_EQ(hsiphash_4u32(h[0], h[1], h[2], h[3], &test_key), hbuf(h, 16));
}

template <typename Fn>
void check_table(const char* name, const crc_vector* v, size_t n, Fn fn)
{
	// Every start alignment gives the same result.
	std::vector<u8> buf(sizeof(crc_data) + 8);
	for (size_t i = 0; i < n; i++)
		for (size_t off = 0; off < 8; off += 3) {
			std::memcpy(buf.data() + off, crc_data, v[i].len);
			EXPECT_EQ(fn(v[i].seed, buf.data() + off, v[i].len), v[i].value)
				<< name << " len " << v[i].len << " seed " << v[i].seed << " offset " << off;
		}
}

#define CHECK_TABLE(vectors, expr) \
	check_table(#vectors, vectors, sizeof(vectors) / sizeof(vectors[0]), expr)

TEST(Crc, AgainstReferenceModels)
{
	CHECK_TABLE(crc16_vectors, [](u64 s, const u8* p, size_t n) -> u64 { return crc16(static_cast<u16>(s), p, n); });
	CHECK_TABLE(crc32_le_vectors,
		    [](u64 s, const u8* p, size_t n) -> u64 { return crc32_le(static_cast<u32>(s), p, n); });
	CHECK_TABLE(crc32c_vectors,
		    [](u64 s, const u8* p, size_t n) -> u64 { return __crc32c_le(static_cast<u32>(s), p, n); });
	CHECK_TABLE(crc32_be_vectors,
		    [](u64 s, const u8* p, size_t n) -> u64 { return crc32_be(static_cast<u32>(s), p, n); });
	CHECK_TABLE(crc64_be_vectors, [](u64 s, const u8* p, size_t n) -> u64 { return crc64_be(s, p, n); });
	CHECK_TABLE(crc64_rocksoft_vectors,
		    [](u64 s, const u8* p, size_t n) -> u64 { return crc64_rocksoft_generic(s, p, n); });
	CHECK_TABLE(crc_t10dif_vectors,
		    [](u64 s, const u8* p, size_t n) -> u64 { return crc_t10dif_update(static_cast<u16>(s), p, n); });
}

TEST(Crc, CheckValues)
{
	const char* digits = "123456789";
	EXPECT_EQ(crc32_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xcbf43926u);
	EXPECT_EQ(__crc32c_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xe3069283u);
	EXPECT_EQ(crc16(0, digits, 9), 0xbb3d);
	EXPECT_EQ(crc64_be(0, digits, 9), 0x6c40df5f0b497347ULL);
	EXPECT_EQ(crc64_rocksoft_generic(0, digits, 9), 0xae8b14860a799888ULL);
	EXPECT_EQ(crc64_rocksoft(digits, 9), 0xae8b14860a799888ULL);
	EXPECT_EQ(crc_t10dif(digits, 9), 0xd0db);
	// Zero length returns the CRC unchanged.
	EXPECT_EQ(crc64_rocksoft_generic(0x1234, digits, 0), 0x1234u);
	EXPECT_EQ(crc32_be(0x1234, digits, 0), 0x1234u);
}

// Long buffers of the reflected forms are folded by carry-less
// multiplication where the processor has it, short ones and the tails go
// through the tables: every length up to a few folding steps past the
// switch, from every alignment in a 16-byte block, against zlib's CRC-32
// and a bit-at-a-time CRC-32C, also continued from a previous result.
u32 crc32c_bitwise(u32 crc, const u8* p, size_t n)
{
	while (n--) {
		crc ^= *p++;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78 : 0);
	}
	return crc;
}

TEST(Crc, ReflectedFormsEveryLengthAndAlignment)
{
	if (__builtin_cpu_supports("pclmul")) {
		EXPECT_TRUE(crc_detail::fold_acquire()) << "the folding path is not taken";
		crc_detail::fold_release();
	}
	std::vector<u8> buf(16 + 4 * crc_detail::fold_min_bytes + 64);
	std::mt19937 rng(17);
	for (u8& b : buf)
		b = static_cast<u8>(rng());
	const size_t max_len = buf.size() - 16;
	for (size_t off = 0; off < 16; off++) {
		for (size_t len = 0; len <= max_len; len++) {
			const u8* p = buf.data() + off;
			const u32 seed = static_cast<u32>(rng());
			EXPECT_EQ(~crc32_le(~seed, p, len), ::crc32(seed, p, static_cast<uInt>(len)))
				<< "offset " << off << " len " << len;
			EXPECT_EQ(__crc32c_le(seed, p, len), crc32c_bitwise(seed, p, len))
				<< "offset " << off << " len " << len;
		}
	}
	// A megabyte in one call and in two.
	std::vector<u8> big(1 << 20);
	for (u8& b : big)
		b = static_cast<u8>(rng());
	const u32 whole = ~crc32_le(~0u, big.data(), big.size());
	EXPECT_EQ(whole, ::crc32(0, big.data(), static_cast<uInt>(big.size())));
	EXPECT_EQ(~crc32_le(crc32_le(~0u, big.data(), 1000), big.data() + 1000, big.size() - 1000), whole);
	EXPECT_EQ(__crc32c_le(~0u, big.data(), big.size()), crc32c_bitwise(~0u, big.data(), big.size()));
}

TEST(Crc, ZeroExtension)
{
	for (const auto& v : crc32_le_zeros)
		EXPECT_EQ(crc32_le_shift(static_cast<u32>(v.seed), v.len), v.value) << v.len;
	for (const auto& v : crc32c_zeros)
		EXPECT_EQ(__crc32c_le_shift(static_cast<u32>(v.seed), v.len), v.value) << v.len;
	EXPECT_EQ(crc32_le_shift(0xabcdef01, 5), crc32_le_shift(crc32_le_shift(0xabcdef01, 4), 1));
	// Combining two buffers' CRCs.
	const u8* a = crc_data;
	const u8* b = crc_data + 300;
	u32 whole = crc32_le(0, a, 500);
	u32 combined = crc32_le_shift(crc32_le(0, a, 300), 200) ^ crc32_le(0, b, 200);
	EXPECT_EQ(whole, combined);
}

TEST(Crc, TransformParametersReadFallback)
{
	// Referenced so that both objects are linked with their records.
	(void)crc_t10dif("", 0);
	(void)crc64_rocksoft("", 0);
	int found = 0;
	for (auto* p = __start___param; p < __stop___param; p++) {
		if (strcmp(p->name, "crc_t10dif.transform") && strcmp(p->name, "crc64_rocksoft.transform"))
			continue;
		found++;
		EXPECT_EQ(p->mode, 0444);
		EXPECT_EQ(p->ops->set, nullptr);
		char buf[4096];
		EXPECT_EQ(p->ops->get(buf, p), 9);
		EXPECT_STREQ(buf, "fallback\n");
	}
	EXPECT_EQ(found, 2);
}

} // namespace
