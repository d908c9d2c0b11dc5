// Copies into fresh allocations, user copies over a faulting range, the
// kmalloc-to-vmalloc fallback and its flags, and the page helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mm_types.h>
#include <tarvo/page.h>
#include <tarvo/util.h>
#include <tarvo/vmalloc.h>

#include <asm/uaccess.h>

#include "seams.h"
#include "tarvo_host.h"

extern "C" const char __start_rodata[];

using namespace tarvo;
using namespace mm_util_host;

namespace {

class MmUtil : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		live_before = tarvo_host::live_allocations();
	}
	void TearDown() override
	{
		tarvo_host::fail_allocations(0);
		EXPECT_EQ(tarvo_host::live_allocations(), live_before) << "leaked";
	}
	long live_before = 0;
};

// ---- kernel copies --------------------------------------------------------

struct dup_case {
	const char* name;
	char* (*dup)(gfp_t gfp);
	const char* expect; // nullptr: NULL result
	size_t asked;       // bytes asked of the allocator (0: no call)
};

const dup_case dup_cases[] = {
	{"kstrdup", [](gfp_t g) { return kstrdup("abc", g); }, "abc", 4},
	{"kstrdup NULL", [](gfp_t g) { return kstrdup(nullptr, g); }, nullptr, 0},
	{"kstrdup empty", [](gfp_t g) { return kstrdup("", g); }, "", 1},
	{"kstrndup cut", [](gfp_t g) { return kstrndup("abcdef", 3, g); }, "abc", 4},
	{"kstrndup short", [](gfp_t g) { return kstrndup("ab", 10, g); }, "ab", 3},
	{"kstrndup NULL", [](gfp_t g) { return kstrndup(nullptr, 3, g); }, nullptr, 0},
	{"kmemdup_nul", [](gfp_t g) { return kmemdup_nul("abcdef", 4, g); }, "abcd", 5},
	{"kmemdup_nul zero length", [](gfp_t g) { return kmemdup_nul("abc", 0, g); }, "", 1},
	{"kmemdup_nul NULL", [](gfp_t g) { return kmemdup_nul(nullptr, 3, g); }, nullptr, 0},
	{"kmemdup", [](gfp_t g) { return static_cast<char*>(kmemdup("xyz", 4, g)); }, "xyz", 4},
	{"kmemdup_array", [](gfp_t g) { return static_cast<char*>(kmemdup_array("abcdef", 2, 3, g)); }, "abcdef", 6},
	{"kvmemdup", [](gfp_t g) { return static_cast<char*>(kvmemdup("kv", 3, g)); }, "kv", 3},
};

TEST_F(MmUtil, KernelCopies)
{
	for (const dup_case& c : dup_cases) {
		SCOPED_TRACE(c.name);
		reset();
		char* p = c.dup(GFP_KERNEL);
		if (!c.expect) {
			EXPECT_EQ(p, nullptr);
			EXPECT_TRUE(kmalloc_calls.empty());
			continue;
		}
		ASSERT_NE(p, nullptr);
		size_t n = std::strlen(c.expect);
		EXPECT_EQ(std::string(p, n), c.expect);
		if (c.asked > n) {
			EXPECT_EQ(p[n], '\0');
		}
		ASSERT_EQ(kmalloc_calls.size(), 1u);
		EXPECT_EQ(kmalloc_calls[0].size, c.asked);
		EXPECT_EQ(kmalloc_calls[0].gfp, GFP_KERNEL);
		EXPECT_EQ(kmalloc_calls[0].buckets, nullptr);
		EXPECT_NE(kmalloc_calls[0].caller, 0u) << "the caller's address is recorded";
		kfree(p);

		// The same copy when the allocation fails.
		tarvo_host::fail_allocations(1);
		EXPECT_EQ(c.dup(GFP_KERNEL), nullptr);
		tarvo_host::fail_allocations(0);
	}
}

TEST_F(MmUtil, ArrayCopyOverflowAsksForTheImpossible)
{
	const char src[4] = "abc";
	EXPECT_EQ(kmemdup_array(src, SIZE_MAX / 2 + 1, 2, GFP_KERNEL), nullptr);
	ASSERT_EQ(kmalloc_calls.size(), 1u);
	EXPECT_EQ(kmalloc_calls[0].size, SIZE_MAX);
	// A length that cannot take its terminator is impossible too.
	EXPECT_EQ(kmemdup_nul(src, SIZE_MAX, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc_calls[1].size, SIZE_MAX);
}

TEST_F(MmUtil, ConstantStringsAreShared)
{
	const char* literal = __start_rodata;
	ASSERT_STREQ(literal, "read-only name");
	EXPECT_EQ(kstrdup_const(literal, GFP_KERNEL), literal);
	EXPECT_TRUE(kmalloc_calls.empty());
	kfree_const(literal); // nothing to free

	char heap[] = "on the stack";
	const char* copy = kstrdup_const(heap, GFP_KERNEL);
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, heap);
	EXPECT_STREQ(copy, heap);
	EXPECT_EQ(tarvo_host::live_allocations(), live_before + 1);
	kfree_const(copy);
	EXPECT_EQ(kstrdup_const(nullptr, GFP_KERNEL), nullptr);
}

// ---- kmalloc with vmalloc fallback ----------------------------------------

struct kv_case {
	const char* name;
	size_t size;
	gfp_t gfp;
	bool kmalloc_fails;
	gfp_t kmalloc_gfp; // flags of the first attempt
	bool falls_back;
};

constexpr gfp_t K = GFP_KERNEL;
constexpr gfp_t NW = __GFP_NOWARN, NR = __GFP_NORETRY;

const kv_case kv_cases[] = {
	{"one page: flags kept", 4096, K | __GFP_NOFAIL, false, K | __GFP_NOFAIL, false},
	{"one page never falls back", 4096, K, true, K, false},
	{"above a page: quiet, no retry, may fail", 4097, K | __GFP_NOFAIL, false, K | NW | NR, false},
	{"retry-may-fail kept", 4097, K | __GFP_RETRY_MAYFAIL, false, K | NW | __GFP_RETRY_MAYFAIL, false},
	{"above a page falls back", 4097, K, true, K | NW | NR, true},
	{"atomic never falls back", 8192, GFP_ATOMIC, true, GFP_ATOMIC | NW | NR, false},
	{"nowait never falls back", 1 << 20, GFP_NOWAIT, true, GFP_NOWAIT | NR, false},
	{"large request falls back", 64 << 20, K, false, K | NW | NR, true},
};

TEST_F(MmUtil, KvmallocFallback)
{
	for (const kv_case& c : kv_cases) {
		SCOPED_TRACE(c.name);
		reset();
		if (c.kmalloc_fails)
			tarvo_host::fail_allocations(1);
		void* p = kvmalloc(c.size, c.gfp);
		tarvo_host::fail_allocations(0);
		ASSERT_GE(kmalloc_calls.size(), 1u);
		EXPECT_EQ(kmalloc_calls[0].gfp, c.kmalloc_gfp);
		EXPECT_EQ(kmalloc_calls[0].size, c.size);
		if (!c.falls_back) {
			EXPECT_TRUE(vmalloc_calls.empty());
			EXPECT_EQ(p == nullptr, c.kmalloc_fails || c.size > KMALLOC_MAX_SIZE);
			kvfree(p);
			continue;
		}
		ASSERT_EQ(vmalloc_calls.size(), 1u);
		const vmalloc_call& v = vmalloc_calls[0];
		EXPECT_EQ(v.size, c.size);
		EXPECT_EQ(v.align, 1u);
		EXPECT_EQ(v.start, VMALLOC_START);
		EXPECT_EQ(v.end, VMALLOC_END + 1);
		EXPECT_EQ(v.gfp, c.gfp) << "vmalloc gets the request's own flags";
		EXPECT_EQ(v.prot, __PAGE_KERNEL);
		EXPECT_EQ(v.vm_flags, VM_ALLOW_HUGE);
		EXPECT_TRUE(is_vmalloc_addr(p));
		kvfree(p);
		ASSERT_EQ(vfree_calls.size(), 1u);
		EXPECT_EQ(vfree_calls[0], p);
	}
}

TEST_F(MmUtil, KvmallocRefusesSizesAboveInt)
{
	long warnings = tarvo_host::warnings();
	EXPECT_EQ(kvmalloc(size_t(INT_MAX) + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warnings);
	EXPECT_EQ(kvmalloc(size_t(INT_MAX) + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
	EXPECT_TRUE(vmalloc_calls.empty());
	// INT_MAX itself is a vmalloc request.
	void* p = kvmalloc(INT_MAX, GFP_KERNEL);
	EXPECT_EQ(vmalloc_calls.size(), 1u);
	kvfree(p);
}

TEST_F(MmUtil, KvfreeAndSensitive)
{
	void* p = kvmalloc(100, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	kvfree(p);
	EXPECT_TRUE(vfree_calls.empty());
	kvfree(nullptr);
	kvfree_sensitive(nullptr, 100);
	kvfree_sensitive(ZERO_SIZE_PTR, 100);
	auto* secret = static_cast<char*>(kvmalloc(32, GFP_KERNEL));
	std::memset(secret, 's', 32);
	kvfree_sensitive(secret, 32); // cleared, then freed (ASan checks the bounds)
}

TEST_F(MmUtil, KvreallocFallsBackAndKeepsTheContents)
{
	auto* p = static_cast<char*>(kvmalloc(16, GFP_KERNEL));
	std::memcpy(p, "0123456789abcdef", 16);
	kmalloc_calls.clear();
	tarvo_host::fail_allocations(1); // krealloc's new block
	auto* q = static_cast<char*>(kvrealloc_noprof(p, 9000, GFP_KERNEL));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);
	EXPECT_EQ(kmalloc_calls[0].gfp, GFP_KERNEL | NW | NR) << "krealloc tried with the adjusted flags";
	EXPECT_EQ(kmalloc_calls.back().gfp, GFP_KERNEL | NW | NR);
	EXPECT_EQ(tarvo_host::live_allocations(), live_before + 1) << "the old block went";
	kvfree(q);

	// A vmalloc address goes to the vmalloc resize.
	void* v = reinterpret_cast<void*>(fake_vmalloc_address(3));
	EXPECT_EQ(kvrealloc_noprof(v, 100000, GFP_KERNEL), v);
	ASSERT_EQ(resize_calls.size(), 1u);
	EXPECT_EQ(resize_calls[0], v);

	// NULL is a fresh allocation.
	void* n = kvrealloc_noprof(nullptr, 64, GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	kvfree(n);
}

TEST_F(MmUtil, VmallocArrays)
{
	EXPECT_EQ(vmalloc_array_noprof(SIZE_MAX / 8, 16), nullptr);
	EXPECT_EQ(__vcalloc_noprof(2, SIZE_MAX / 2 + 1, GFP_KERNEL), nullptr);
	EXPECT_TRUE(vmalloc_calls.empty());
	(void)vmalloc_array_noprof(10, 100);
	(void)vcalloc_noprof(3, 7);
	(void)__vmalloc_array_noprof(4, 4, GFP_NOFS);
	ASSERT_EQ(vmalloc_calls.size(), 3u);
	EXPECT_EQ(vmalloc_calls[0].size, 1000u);
	EXPECT_EQ(vmalloc_calls[0].gfp, GFP_KERNEL);
	EXPECT_EQ(vmalloc_calls[1].size, 21u);
	EXPECT_EQ(vmalloc_calls[1].gfp, GFP_KERNEL | __GFP_ZERO);
	EXPECT_EQ(vmalloc_calls[2].gfp, GFP_NOFS);
}

// ---- user copies ----------------------------------------------------------

// User memory: a buffer whose bytes from `readable` on fault.
struct user_area {
	explicit user_area(const std::string& text, size_t readable)
	{
		bytes.assign(text.begin(), text.end());
		bytes.resize(text.size() + 64, 'z');
		fault_start = bytes.data() + readable;
		fault_end = bytes.data() + bytes.size();
	}
	~user_area() { fault_start = fault_end = nullptr; }
	const char* at() const { return bytes.data(); }
	std::vector<char> bytes;
};

TEST_F(MmUtil, BucketSetAtStart)
{
	memdup_user_buckets_init();
	ASSERT_EQ(bucket_calls.size(), 1u);
	EXPECT_EQ(bucket_calls[0].name, "memdup_user");
	EXPECT_EQ(bucket_calls[0].flags, 0u);
	EXPECT_EQ(bucket_calls[0].user_offset, 0u);
	EXPECT_EQ(bucket_calls[0].usersize, 2147483647u);
	EXPECT_FALSE(bucket_calls[0].has_ctor);
}

struct user_dup {
	const char* name;
	void* (*dup)(const void* src, size_t len);
	bool terminated;
	bool bucketed;
	gfp_t gfp;
};

const user_dup user_dups[] = {
	{"memdup_user", memdup_user, false, true, GFP_USER | __GFP_NOWARN},
	{"memdup_user_nul", memdup_user_nul, true, false, GFP_KERNEL},
	{"vmemdup_user", vmemdup_user, false, true, GFP_USER},
};

TEST_F(MmUtil, UserCopies)
{
	memdup_user_buckets_init();
	for (const user_dup& d : user_dups) {
		SCOPED_TRACE(d.name);
		user_area u("hello", 5);
		kmalloc_calls.clear();

		auto* p = static_cast<char*>(d.dup(u.at(), 5));
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(std::string(p, 5), "hello");
		if (d.terminated) {
			EXPECT_EQ(p[5], '\0');
		}
		ASSERT_EQ(kmalloc_calls.size(), 1u);
		EXPECT_EQ(kmalloc_calls[0].size, d.terminated ? 6u : 5u);
		EXPECT_EQ(kmalloc_calls[0].gfp, d.gfp);
		EXPECT_EQ(kmalloc_calls[0].buckets != nullptr, d.bucketed);
		kvfree(p);

		// A source that faults part way: -EFAULT, nothing kept.
		void* f = d.dup(u.at(), 6);
		EXPECT_EQ(PTR_ERR(f), -EFAULT);
		EXPECT_EQ(PTR_ERR(d.dup(nullptr, 3)), -EFAULT);
		// Zero bytes copy nothing and fault nowhere.
		void* z = d.dup(nullptr, 0);
		EXPECT_FALSE(IS_ERR(z));
		kvfree(z);

		tarvo_host::fail_allocations(1);
		EXPECT_EQ(PTR_ERR(d.dup(u.at(), 5)), -ENOMEM);
		tarvo_host::fail_allocations(0);
	}
}

TEST_F(MmUtil, UserCopiesAboveIntFault)
{
	user_area u("hello", 5);
	size_t huge = size_t(INT_MAX) + 1;
	EXPECT_EQ(PTR_ERR(memdup_user(u.at(), huge)), -ENOMEM) << "no block that large";
	oversized_kmalloc_succeeds = true;
	long warnings = tarvo_host::warnings();
	EXPECT_EQ(PTR_ERR(memdup_user(u.at(), huge)), -EFAULT);
	EXPECT_EQ(PTR_ERR(memdup_user_nul(u.at(), huge)), -EFAULT);
	// Each warned (once per boot in the image; the host counts every one),
	// and the leak check below shows the blocks were freed.
	EXPECT_EQ(tarvo_host::warnings(), warnings + 2);
}

struct strndup_case {
	const char* name;
	std::string text; // with its terminator where it has one
	size_t readable;
	long max;
	int err;
	const char* expect;
};

const strndup_case strndup_cases[] = {
	{"fits exactly", std::string("abcd\0", 5), 100, 5, 0, "abcd"},
	{"one byte too long", std::string("abcde\0", 6), 100, 5, -EINVAL, nullptr},
	{"ends right before a fault", std::string("abc\0", 4), 4, 100, 0, "abc"},
	{"runs into a fault", std::string("abcdef", 6), 6, 100, -EFAULT, nullptr},
	{"empty string", std::string("\0", 1), 1, 1, 0, ""},
	{"longer than a read piece", std::string(100, 'q') + std::string("\0", 1), 101, 200, 0, nullptr},
	{"no terminator within max", std::string(200, 'q'), 300, 150, -EINVAL, nullptr},
};

TEST_F(MmUtil, StrndupUser)
{
	for (const strndup_case& c : strndup_cases) {
		SCOPED_TRACE(c.name);
		user_area u(c.text, c.readable);
		char* p = strndup_user(u.at(), c.max);
		if (c.err) {
			EXPECT_EQ(PTR_ERR(p), c.err);
			continue;
		}
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(std::string(p), c.expect ? std::string(c.expect) : std::string(c.text.c_str()));
		kfree(p);
	}
	EXPECT_EQ(PTR_ERR(strndup_user(nullptr, 10)), -EFAULT);
}

TEST_F(MmUtil, StrndupUserAcrossPages)
{
	auto* pages = static_cast<char*>(std::aligned_alloc(4096, 3 * 4096));
	std::memset(pages, 'a', 3 * 4096);
	fault_start = pages + 2 * 4096; // the third page is unmapped
	fault_end = pages + 3 * 4096;

	// Crosses from the first page into the second.
	char* s = pages + 4096 - 10;
	s[19] = '\0';
	char* p = strndup_user(s, 1000);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(std::strlen(p), 19u);
	kfree(p);

	// Ends on the last byte before the unmapped page.
	char* t = pages + 2 * 4096 - 100;
	t[99] = '\0';
	p = strndup_user(t, 4096);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(std::strlen(p), 99u);
	kfree(p);

	// Runs into it.
	t[99] = 'a';
	EXPECT_EQ(PTR_ERR(strndup_user(t, 4096)), -EFAULT);
	fault_start = fault_end = nullptr;
	std::free(pages);
}

// ---- pages and addresses --------------------------------------------------

struct random_case {
	unsigned long start, range, random, expect;
};

const random_case random_cases[] = {
	{0x1000, 0x10000, 5, 0x6000},
	{0x1000, 0x10000, 21, 0x6000},               // modulo the 16 pages
	{0x1001, 0x3000, 3, 0x3000},                 // start rounded up, range shrinks to 2 pages
	{0x1000, 0xfff, 7, 0x1000},                  // less than a page: the start
	{0x1001, 0x800, 7, 0x1001},                  // the rounding eats the range
	{~0UL - 0x2fff, ~0UL, 1, ~0UL - 0x2fff + 0x1000}, // clipped at the top: 2 pages
	{~0UL - 0xffe, 0x10000, 3, ~0UL - 0xffe},    // rounding up would wrap
};

TEST_F(MmUtil, RandomPageInRange)
{
	for (const random_case& c : random_cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.start << " + " << c.range);
		random_word = c.random;
		EXPECT_EQ(random_page_in_range(c.start, c.range), c.expect);
	}
}

TEST_F(MmUtil, FolioCopyAndPageCompare)
{
	folio* src = arena_folio(0, 2);
	folio* dst = arena_folio(4, 2);
	for (unsigned long i = 0; i < 4 * 4096; i++)
		arena_bytes(0)[i] = static_cast<char>(i * 7 + i / 4096);
	std::memset(arena_bytes(4), 0, 4 * 4096);
	folio_copy(dst, src);
	EXPECT_EQ(std::memcmp(arena_bytes(0), arena_bytes(4), 4 * 4096), 0);
	for (unsigned long i = 0; i < 4; i++)
		EXPECT_EQ(page_compare(arena_page(i), arena_page(4 + i)), 0);
	arena_bytes(5)[4095] = static_cast<char>(arena_bytes(1)[4095] + 1);
	EXPECT_LT(page_compare(arena_page(1), arena_page(5)), 0);
	EXPECT_GT(page_compare(arena_page(5), arena_page(1)), 0);
}

struct mapping_case {
	const char* name;
	unsigned long word;
	bool slab;
	unsigned long mapping; // what folio_mapping gives
	unsigned long anon;    // what folio_anon_area gives
};

const mapping_case mapping_cases[] = {
	{"file", 0x12340, false, 0x12340, 0},
	{"none", 0, false, 0, 0},
	{"anonymous", 0x56781, false, 0, 0x56780},
	{"movable", 0x9ab02, false, 0, 0},
	{"both tags", 0x9ab03, false, 0, 0},
	{"slab", 0x12340, true, 0, 0},
};

TEST_F(MmUtil, FolioMappingAndAnonArea)
{
	for (const mapping_case& c : mapping_cases) {
		SCOPED_TRACE(c.name);
		folio* f = arena_folio(8, 0);
		f->head.mapping_word = c.word;
		f->head.page_type = c.slab ? 0xf5000000u : 0xffffffffu;
		EXPECT_EQ(reinterpret_cast<unsigned long>(folio_mapping(f)), c.mapping);
		EXPECT_EQ(reinterpret_cast<unsigned long>(folio_anon_area(f)), c.anon);
	}
}

struct dump_case {
	const char* name;
	const void* (*address)();
	const char* text;
};

const dump_case dump_cases[] = {
	{"NULL", [] { return static_cast<const void*>(nullptr); }, " NULL pointer\n"},
	{"zero size", [] { return static_cast<const void*>(ZERO_SIZE_PTR); }, " zero-size pointer\n"},
	{"low address", [] { return reinterpret_cast<const void*>(0x1000UL); }, " non-paged memory\n"},
	{"direct map", [] { return static_cast<const void*>(arena_bytes(2) + 10); }, " non-slab/vmalloc memory\n"},
	{"vmalloc area",
	 [] { return reinterpret_cast<const void*>(fake_vmalloc_address(0)); },
	 " 1-page vmalloc region\n"},
	{"vmalloc window without area",
	 [] { return reinterpret_cast<const void*>(fake_vmalloc_address(7)); },
	 " vmalloc memory\n"},
};

TEST_F(MmUtil, MemDumpObj)
{
	for (const dump_case& c : dump_cases) {
		SCOPED_TRACE(c.name);
		log_take();
		mem_dump_obj(c.address());
		EXPECT_EQ(log_take(), c.text);
	}
}

} // namespace
