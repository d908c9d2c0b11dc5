#include <gtest/gtest.h>

#include <string>

#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/slab.h>
#include <tarvo/sysfs.h>

#include "kobject_fixture.h"

using namespace tarvo;

namespace {

struct Sysfs : KobjectFixture {
	void SetUp() override
	{
		KobjectFixture::SetUp();
		obj = kobject_create_and_add("obj", nullptr);
		ASSERT_NE(obj, nullptr);
	}
	void TearDown() override
	{
		kobject_put(obj);
		KobjectFixture::TearDown();
	}
	kernfs_node* child(kernfs_node* dir, const char* name) { return kernfs_find_and_get_ns(dir, name, nullptr); }
	u16 mode_of(kernfs_node* dir, const char* name)
	{
		kernfs_node* kn = child(dir, name);
		u16 mode = kn ? kn->mode & 07777 : 0xffff;
		kernfs_put(kn);
		return mode;
	}
	kobject* obj = nullptr;
};

kobj_attribute attr_a = {{"a", 0644}, nullptr, nullptr};
kobj_attribute attr_b = {{"b", 0666}, nullptr, nullptr};
kobj_attribute attr_c = {{"c", 0444}, nullptr, nullptr};
sysfs_attr* plain_attrs[] = {&attr_a.attr, &attr_b.attr, &attr_c.attr, nullptr};

u16 hide_b(kobject*, sysfs_attr* attr, int) { return attr == &attr_b.attr ? 0 : attr->mode; }
bool group_hidden;
u16 maybe_hide_group(kobject*, sysfs_attr* attr, int i)
{
	return i == 0 && group_hidden ? SYSFS_MODE_GROUP_HIDDEN : attr->mode;
}

TEST_F(Sysfs, GroupVisibilityAndModes)
{
	const sysfs_attr_group plain = {nullptr, hide_b, nullptr, plain_attrs, nullptr};
	ASSERT_EQ(sysfs_create_group(obj, &plain), 0);
	kernfs_node* dir = obj->dir_node;
	EXPECT_EQ(mode_of(dir, "a"), 0644);
	EXPECT_EQ(mode_of(dir, "b"), 0xffff); // invisible: not created
	sysfs_remove_group(obj, &plain);
	EXPECT_EQ(mode_of(dir, "a"), 0xffff);

	// Writable by others is not allowed in a group, but is for a lone file.
	const sysfs_attr_group all = {nullptr, nullptr, nullptr, plain_attrs, nullptr};
	ASSERT_EQ(sysfs_create_group(obj, &all), 0);
	EXPECT_EQ(mode_of(dir, "b"), 0664);
	sysfs_remove_group(obj, &all);
	ASSERT_EQ(sysfs_create_file(obj, &attr_b.attr), 0);
	EXPECT_EQ(mode_of(dir, "b"), 0666);
	EXPECT_EQ(sysfs_create_file(obj, &attr_b.attr), -EEXIST);
	sysfs_remove_file(obj, &attr_b.attr);
}

TEST_F(Sysfs, HiddenNamedGroups)
{
	const sysfs_attr_group named = {"power", maybe_hide_group, nullptr, plain_attrs, nullptr};
	group_hidden = true;
	ASSERT_EQ(sysfs_create_group(obj, &named), 0);
	EXPECT_EQ(child(obj->dir_node, "power"), nullptr);
	group_hidden = false;
	ASSERT_EQ(sysfs_update_group(obj, &named), 0); // missing: created
	kernfs_node* power = child(obj->dir_node, "power");
	ASSERT_NE(power, nullptr);
	EXPECT_EQ(mode_of(power, "c"), 0444);
	kernfs_put(power);
	group_hidden = true;
	ASSERT_EQ(sysfs_update_group(obj, &named), 0); // now hidden: removed
	EXPECT_EQ(child(obj->dir_node, "power"), nullptr);
}

TEST_F(Sysfs, LinksAndTheirText)
{
	kobject* a = kobject_create_and_add("a", nullptr);
	kobject* b = kobject_create_and_add("b", a);
	kobject* c = kobject_create_and_add("c", a);
	kobject* d = kobject_create_and_add("d", c);
	ASSERT_EQ(sysfs_create_link(b, d, "to_d"), 0);
	EXPECT_EQ(sysfs_create_link(b, d, "to_d"), -EEXIST);
	EXPECT_EQ(sysfs_create_link_nowarn(b, d, "to_d"), -EEXIST);
	kernfs_node* link = child(b->dir_node, "to_d");
	ASSERT_NE(link, nullptr);
	char text[4096];
	ASSERT_EQ(kernfs_link_target_text(link->parent, link->link.target, text), 0);
	EXPECT_STREQ(text, "../c/d");
	kernfs_put(link);
	ASSERT_EQ(sysfs_create_link(c, c, "self"), 0);
	link = child(c->dir_node, "self");
	ASSERT_EQ(kernfs_link_target_text(link->parent, link->link.target, text), 0);
	EXPECT_STREQ(text, "../c");
	kernfs_put(link);
	EXPECT_EQ(sysfs_rename_link_ns(b, d, "to_d", "renamed", nullptr), 0);
	EXPECT_EQ(sysfs_rename_link_ns(b, c, "renamed", "x", nullptr), -EINVAL); // not a link to c
	kobject_del(d);
	EXPECT_EQ(sysfs_create_link(b, d, "again"), -ENOENT); // its directory is gone
	kobject_put(d);
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

TEST_F(Sysfs, EmitWithinThePage)
{
	auto* page = static_cast<char*>(aligned_alloc(4096, 4096));
	EXPECT_EQ(sysfs_emit(page, "%d\n", 42), 3);
	EXPECT_STREQ(page, "42\n");
	EXPECT_EQ(sysfs_emit_at(page, 4096, "x"), 0);
	EXPECT_EQ(sysfs_emit_at(page, 4095, "xyz"), 0); // only the terminator fits
	EXPECT_EQ(sysfs_emit(page + 1, "x"), 0);	  // not a page start
	free(page);
}

TEST_F(Sysfs, MountPointsAreSealed)
{
	ASSERT_EQ(sysfs_create_mount_point(obj, "debug"), 0);
	kernfs_node* mp = child(obj->dir_node, "debug");
	ASSERT_NE(mp, nullptr);
	EXPECT_TRUE(mp->flags & KERNFS_SEALED);
	EXPECT_EQ(mp->mode & 07777, 0555);
	kernfs_put(mp);
	EXPECT_EQ(sysfs_create_mount_point(obj, "debug"), -EEXIST);
	sysfs_remove_mount_point(obj, "debug");
	EXPECT_EQ(child(obj->dir_node, "debug"), nullptr);
}

} // namespace
