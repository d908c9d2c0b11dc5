// Hardened user-copy checks against real slab objects, large blocks and the
// vmalloc window: what is allowed, and the exact report of what is not.
#include <gtest/gtest.h>

#include <tarvo/slab.h>
#include <tarvo/usercopy.h>
#include <tarvo/vmalloc.h>

#include "host_node.h"
#include "tarvo_host.h"

using namespace tarvo;

namespace {

class Usercopy : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_slab_host::slab_start();
		tarvo_host::set_current_cpu(0);
		usercopy_bypass = 0;
	}
};

const void* at(unsigned long a) { return reinterpret_cast<const void*>(a); }

TEST_F(Usercopy, AllowedCopies)
{
	__check_object_size(nullptr, 0, true); // zero bytes: anything
	__check_object_size(at(17), 1, true);  // past the null checks; no object of ours
	auto* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
	__check_object_size(p, 64, true);
	__check_object_size(p + 8, 56, false);
	auto* big = static_cast<char*>(kmalloc(20000, GFP_KERNEL));
	__check_object_size(big + 100, 32768 - 100, true);
	kfree(p);
	kfree(big);
}

TEST_F(Usercopy, Reports)
{
	auto* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
	auto* big = static_cast<char*>(kmalloc(20000, GFP_KERNEL));
	EXPECT_DEATH(__check_object_size(at(16), 1, true),
		     "usercopy: Kernel memory exposure attempt detected from null address \\(offset 16, size 1\\)!");
	EXPECT_DEATH(__check_object_size(at(~0UL - 3), 8, false),
		     "usercopy: Kernel memory overwrite attempt detected to wrapped address \\(offset 0, size 4\\)!");
	EXPECT_DEATH(__check_object_size(p, 65, true),
		     "exposure attempt detected from SLUB object 'kmalloc-64' \\(offset 0, size 65\\)!");
	EXPECT_DEATH(__check_object_size(p + 8, 57, false),
		     "overwrite attempt detected to SLUB object 'kmalloc-64' \\(offset 8, size 57\\)!");
	EXPECT_DEATH(__check_object_size(big + 100, 32768 - 99, true),
		     "from page alloc \\(offset 100, size 32669\\)!");
	EXPECT_DEATH(__check_object_size(at(VMALLOC_START + 0x1000), 8, true),
		     "from vmalloc 'no area' \\(offset 0, size 8\\)!");
	kfree(p);
	kfree(big);
}

TEST_F(Usercopy, CacheWindow)
{
	cache_create_args args{};
	args.user_offset = 8;
	args.usersize = 16;
	kmem_cache* s = __kmem_cache_create_args("uc-window", 40, &args, 0);
	ASSERT_NE(s, nullptr);
	auto* o = static_cast<char*>(kmem_cache_alloc_noprof(s, GFP_KERNEL));
	__check_object_size(o + 8, 16, true);
	__check_object_size(o + 20, 4, true);
	EXPECT_DEATH(__check_object_size(o + 4, 4, true), "SLUB object 'uc-window' \\(offset 4, size 4\\)!");
	EXPECT_DEATH(__check_object_size(o + 8, 17, true), "SLUB object 'uc-window' \\(offset 8, size 17\\)!");
	kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST_F(Usercopy, BypassSkipsEverything)
{
	usercopy_bypass = 1;
	__check_object_size(at(16), 1, true);
	usercopy_bypass = 0;
}

TEST_F(Usercopy, CopyOverflowWarns)
{
	long w = tarvo_host::warnings();
	__copy_overflow(8, 16);
	EXPECT_EQ(tarvo_host::warnings(), w + 1);
}

} // namespace
