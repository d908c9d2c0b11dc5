// The slab caches' sysfs view over real kernfs and sysfs: directory names,
// alias links (made before and after sysfs is up), the attribute table with
// its modes, the writable attributes' rules, and removal on destroy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/radix-tree.h>
#include <tarvo/slab.h>
#include <tarvo/sysfs.h>

#include "../../../mm/slab.h"
#include "host_node.h"
#include "tarvo_host.h"

using namespace tarvo;

namespace tarvo {
extern kobject* kernel_kobj;
}

namespace {

// Made before sysfs is up: their directories and links come from the
// start-up step.
kmem_cache* early_merged;
kmem_cache* early_own;

kmem_cache* make_cache(const char* name, unsigned int size, slab_flags_t flags, void (*ctor)(void*) = nullptr)
{
	cache_create_args args{};
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void start_sysfs_once()
{
	static bool started = [] {
		mm_slab_host::slab_start();
		early_merged = make_cache("early-a", 392, 0);
		EXPECT_EQ(make_cache("early-b", 388, 0), early_merged);
		early_own = make_cache("early-own", 392, SLAB_NO_MERGE);
		radix_tree_cache_init();
		kernfs_start_up();
		EXPECT_EQ(sysfs_start(), 0);
		kernel_kobj = kobject_create_and_add("kernel", nullptr);
		EXPECT_EQ(slab_sysfs_start(), 0);
		return true;
	}();
	(void)started;
}

kernfs_node* slab_dir()
{
	kernfs_node* kernel = kernel_kobj->dir_node;
	kernfs_node* kn = kernfs_find_and_get_ns(kernel, "slab", nullptr);
	kernfs_put(kn); // the set holds it
	return kn;
}

// The node `name` in /sys/kernel/slab (or in `dir`), or null.
kernfs_node* entry(const char* name, kernfs_node* dir = nullptr)
{
	kernfs_node* kn = kernfs_find_and_get_ns(dir ? dir : slab_dir(), name, nullptr);
	if (kn)
		kernfs_put(kn);
	return kn;
}

std::string read_attr(kmem_cache* s, const char* name)
{
	kernfs_node* kn = entry(name, s->sysfs_obj.dir_node);
	if (!kn)
		return "<missing>";
	alignas(SYSFS_PAGE) static char buf[SYSFS_PAGE];
	memset(buf, 0, sizeof(buf));
	ssize_t n = s->sysfs_obj.ktype->attr_ops->show(&s->sysfs_obj, static_cast<sysfs_attr*>(kn->priv), buf);
	return n < 0 ? "<error " + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
}

ssize_t write_attr(kmem_cache* s, const char* name, const char* text)
{
	kernfs_node* kn = entry(name, s->sysfs_obj.dir_node);
	if (!kn)
		return -ENOENT;
	return s->sysfs_obj.ktype->attr_ops->store(&s->sysfs_obj, static_cast<sysfs_attr*>(kn->priv), text,
						   strlen(text));
}

bool links_to(const char* name, const kmem_cache* s)
{
	kernfs_node* kn = entry(name);
	return kn && kernfs_kind_of(kn) == KERNFS_LINK && kn->link.target == s->sysfs_obj.dir_node;
}

class SlabSysfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		start_sysfs_once();
		tarvo_host::set_current_cpu(0);
	}
};

TEST_F(SlabSysfs, BootCachesAndEarlyAliases)
{
	for (const char* name : {"kmem_cache", "kmem_cache_node", "kmalloc-64", "early-own"}) {
		kernfs_node* kn = entry(name);
		ASSERT_NE(kn, nullptr) << name;
		EXPECT_TRUE(kernfs_is_dir(kn)) << name;
	}
	kernfs_node* dir = entry(":0000392");
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(dir, early_merged->sysfs_obj.dir_node);
	EXPECT_TRUE(links_to("early-a", early_merged));
	EXPECT_TRUE(links_to("early-b", early_merged));
	EXPECT_EQ(read_attr(early_merged, "aliases"), "1\n");
	EXPECT_EQ(read_attr(early_own, "aliases"), "0\n");
}

TEST_F(SlabSysfs, UniqueIdsAndLinksAfterStartUp)
{
	struct {
		slab_flags_t flags;
		const char* id;
	} rows[] = {
		{0, ":0000328"},
		{SLAB_RECLAIM_ACCOUNT, ":a-0000328"},
		{SLAB_CACHE_DMA, ":d-0000328"},
		{SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT, ":da-0000328"},
	};
	for (auto& row : rows) {
		kmem_cache* a = make_cache("id-first", 328, row.flags);
		kmem_cache* b = make_cache("id-second", 324, row.flags);
		ASSERT_NE(a, nullptr);
		ASSERT_EQ(a, b) << row.id;
		EXPECT_EQ(entry(row.id), a->sysfs_obj.dir_node) << row.id;
		EXPECT_TRUE(links_to("id-first", a)) << row.id;
		EXPECT_TRUE(links_to("id-second", a)) << row.id;
		EXPECT_EQ(read_attr(a, "aliases"), "1\n");
		kmem_cache_destroy(b);
		EXPECT_NE(entry(row.id), nullptr); // one name still holds it
		kmem_cache_destroy(a);
		EXPECT_EQ(entry(row.id), nullptr);
		EXPECT_EQ(entry("id-first"), nullptr);
		EXPECT_EQ(entry("id-second"), nullptr);
	}
}

void sysfs_test_ctor(void* p) { *static_cast<int*>(p) = 0; }

TEST_F(SlabSysfs, AttributeTable)
{
	kmem_cache* s = make_cache("attr-table", 200, SLAB_HWCACHE_ALIGN, sysfs_test_ctor);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(entry("attr-table"), s->sysfs_obj.dir_node); // a constructor: never merged, own name
	ASSERT_EQ(s->size, 256u);
	struct {
		const char* name;
		u16 mode;
		std::string text;
	} rows[] = {
		{"slab_size", 0400, std::to_string(s->size) + "\n"},
		{"object_size", 0400, "200\n"},
		{"objs_per_slab", 0400, std::to_string(layout_objects(s->layout)) + "\n"},
		{"order", 0400, std::to_string(layout_order(s->layout)) + "\n"},
		{"min_partial", 0600, std::to_string(s->min_partial) + "\n"},
		{"cpu_partial", 0600, "52\n"}, // a 256-byte slot
		{"objects_partial", 0400, "0\n"},
		{"partial", 0400, "0\n"},
		{"cpu_slabs", 0400, "0\n"},
		{"aliases", 0400, "0\n"},
		{"align", 0400, std::to_string(s->align) + "\n"},
		{"hwcache_align", 0400, "1\n"},
		{"reclaim_account", 0400, "0\n"},
		{"destroy_by_rcu", 0400, "0\n"},
		{"shrink", 0600, ""},
		{"slabs_cpu_partial", 0400, "0(0)\n"},
		{"cache_dma", 0400, "0\n"},
		{"usersize", 0400, "0\n"},
	};
	for (auto& row : rows) {
		kernfs_node* kn = entry(row.name, s->sysfs_obj.dir_node);
		ASSERT_NE(kn, nullptr) << row.name;
		EXPECT_EQ(kn->mode & 07777, row.mode) << row.name;
		EXPECT_EQ(read_attr(s, row.name), row.text) << row.name;
	}
	std::string ctor = read_attr(s, "ctor");
	EXPECT_FALSE(ctor.empty());
	EXPECT_EQ(ctor.back(), '\n');

	// One object in use: an active slab, nothing partial yet.
	void* o = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	EXPECT_EQ(read_attr(s, "cpu_slabs"), "1\n");
	slab_cpus_flush(s);
	EXPECT_EQ(read_attr(s, "partial"), "1\n");
	EXPECT_EQ(read_attr(s, "objects_partial"), "1\n");
	kmem_cache_free(s, o);
	kmem_cache_destroy(s);
	EXPECT_EQ(entry("attr-table"), nullptr);
}

TEST_F(SlabSysfs, WritableAttributes)
{
	kmem_cache* s = make_cache("attr-write", 256, SLAB_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(write_attr(s, "shrink", "0"), -EINVAL);
	EXPECT_EQ(write_attr(s, "shrink", "1\n"), 2);
	unsigned long min_partial = s->min_partial;
	EXPECT_LT(write_attr(s, "min_partial", "many"), 0);
	EXPECT_EQ(s->min_partial, min_partial);
	EXPECT_EQ(write_attr(s, "min_partial", "17"), 2);
	EXPECT_EQ(read_attr(s, "min_partial"), "17\n");
	EXPECT_LT(write_attr(s, "cpu_partial", "-1"), 0);
	EXPECT_EQ(write_attr(s, "cpu_partial", "0"), 1);
	EXPECT_EQ(s->cpu_partial_limit, 0u);
	EXPECT_EQ(write_attr(s, "cpu_partial", "30"), 2);
	EXPECT_EQ(s->cpu_partial_limit, (2 * 30 + layout_objects(s->layout) - 1) / layout_objects(s->layout));
	// Read-only attributes refuse writes with an I/O error.
	EXPECT_EQ(write_attr(s, "order", "1"), -EIO);
	kmem_cache_destroy(s);
}

TEST_F(SlabSysfs, CpuPartialReports)
{
	kmem_cache* s = make_cache("attr-cpu-partial", 1024, SLAB_NO_MERGE);
	ASSERT_NE(s, nullptr);
	unsigned int per_slab = layout_objects(s->layout);
	unsigned int limit = s->cpu_partial_limit;
	ASSERT_GE(limit, 2u);
	// Full slabs, then one free into each of `limit`: that many slabs on
	// CPU 0's list, reported as half full.
	std::vector<void*> objs;
	for (unsigned int i = 0; i < limit * per_slab; i++)
		objs.push_back(kmem_cache_alloc_noprof(s, GFP_KERNEL));
	slab_cpus_flush(s);
	for (unsigned int k = 0; k < limit; k++)
		kmem_cache_free(s, objs[k * per_slab]);
	std::string half = std::to_string(limit * per_slab / 2) + "(" + std::to_string(limit) + ")";
	EXPECT_EQ(read_attr(s, "slabs_cpu_partial"), half + " C0=" + half + "\n");
	EXPECT_EQ(read_attr(s, "cpu_slabs"), std::to_string(limit) + "\n");
	for (unsigned int i = 0; i < objs.size(); i++)
		if (i % per_slab)
			kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
}

TEST_F(SlabSysfs, UnmergeableNameReplacesStaleLink)
{
	kmem_cache* m = make_cache("stale-name", 456, 0);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(links_to("stale-name", m));
	kmem_cache* own = make_cache("stale-name", 456, SLAB_NO_MERGE);
	ASSERT_NE(own, nullptr);
	ASSERT_NE(own, m);
	EXPECT_EQ(entry("stale-name"), own->sysfs_obj.dir_node);
	// The merged cache's directory stays; destroying it leaves the other.
	kmem_cache_destroy(m);
	EXPECT_EQ(entry("stale-name"), own->sysfs_obj.dir_node);
	kmem_cache_destroy(own);
	EXPECT_EQ(entry("stale-name"), nullptr);
}

} // namespace
