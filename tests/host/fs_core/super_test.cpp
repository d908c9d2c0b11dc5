// Super blocks and file-system types: instances per tree builder, the
// active and passive references through unmount, anonymous device numbers,
// the type registry and its text.
#include <cstring>

#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/slab.h>
#include <string>

using namespace tarvo;
using namespace fs_test;

namespace {

struct Registry : ::testing::Environment {
	void SetUp() override
	{
		ASSERT_EQ(register_filesystem(&memfs_type), 0);
		ASSERT_EQ(register_filesystem(&memfs_single_type), 0);
	}
};
const auto* registry = ::testing::AddGlobalTestEnvironment(new Registry);

TEST(FsTypes, RegistryRulesAndText)
{
	EXPECT_EQ(register_filesystem(&memfs_type), -EBUSY); // already linked
	file_system_type dup = { .name = "memfs" };
	EXPECT_EQ(register_filesystem(&dup), -EBUSY);
	EXPECT_EQ(get_fs_type("memfs"), &memfs_type);
	EXPECT_EQ(get_fs_type("memf"), nullptr); // a prefix is not a name
	EXPECT_EQ(get_fs_type("memfs.sub"), nullptr); // no subtypes
	file_system_type sub = { .name = "subby", .type_flags = FS_HAS_SUBTYPE | FS_REQUIRES_DEV };
	ASSERT_EQ(register_filesystem(&sub), 0);
	EXPECT_EQ(get_fs_type("subby.x"), &sub);
	char text[256];
	size_t len = filesystems_text(text, sizeof(text));
	EXPECT_EQ(len, strlen(text));
	EXPECT_NE(strstr(text, "nodev\tmemfs\nnodev\tmemfs1\n\tsubby\n"), nullptr) << text;
	char names[64];
	EXPECT_EQ(list_bdev_fs_names(names, sizeof(names)), 1);
	EXPECT_STREQ(names, "subby");
	EXPECT_EQ(list_bdev_fs_names(names, 3), 0); // truncated
	EXPECT_EQ(unregister_filesystem(&sub), 0);
	EXPECT_EQ(unregister_filesystem(&sub), -EINVAL);
	EXPECT_EQ(sub.next, nullptr);
}

TEST(Super, NodevMakesOneInstancePerMount)
{
	int fills = calls.fill_super, kills = calls.kill;
	dentry* a = mount_memfs();
	dentry* b = mount_memfs();
	ASSERT_TRUE(a && b);
	EXPECT_NE(a->d_super, b->d_super);
	EXPECT_EQ(calls.fill_super, fills + 2);
	EXPECT_NE(a->d_super->dev, b->d_super->dev);
	EXPECT_EQ(MAJOR(a->d_super->dev), 0u);
	EXPECT_TRUE(a->d_super->flags & SB_BORN);
	EXPECT_TRUE(a->d_super->flags & SB_ACTIVE);
	EXPECT_STREQ(a->d_super->id, "memfs");
	unmount_memfs(a);
	EXPECT_EQ(calls.kill, kills + 1);
	unmount_memfs(b);
	EXPECT_EQ(calls.kill, kills + 2);
}

TEST(Super, SingleReusesTheInstanceWithoutFillingAgain)
{
	int fills = calls.fill_super, kills = calls.kill;
	dentry* a = mount_memfs(&memfs_single_type);
	dentry* b = mount_memfs(&memfs_single_type);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a, b);
	EXPECT_EQ(calls.fill_super, fills + 1);
	EXPECT_EQ(atomic_read(&a->d_super->active_count), 2);
	unmount_memfs(a);
	EXPECT_EQ(calls.kill, kills); // one active reference left
	unmount_memfs(b);
	EXPECT_EQ(calls.kill, kills + 1);
	// After the kill a new mount makes a fresh instance.
	dentry* c = mount_memfs(&memfs_single_type);
	EXPECT_EQ(calls.fill_super, fills + 2);
	unmount_memfs(c);
}

TEST(Super, UnmountEvictsCachedInodesAndDropsCachedDentries)
{
	dentry* root = mount_memfs();
	vfs_superblock* sb = root->d_super;
	for (int k = 0; k < 5; k++)
		dput(add_child(root, ("f" + std::to_string(k)).c_str(), S_IFREG | 0644));
	inode* cached = iget_locked(sb, 99);
	unlock_new_inode(cached);
	iput(cached);
	EXPECT_EQ(sb->inode_lru.count, 1);
	int evicted = calls.evict;
	unmount_memfs(root);
	EXPECT_EQ(calls.evict, evicted + 7); // five files, the cached inode and the root
}

TEST(Super, ExclusiveCreationRefusesReuse)
{
	dentry* a = mount_memfs(&memfs_single_type);
	fs_context* fc = fs_context_for_mount(&memfs_single_type, 0);
	context_log* log = context_log_alloc(nullptr);
	fc->log.log = log;
	fc->exclusive = true;
	EXPECT_EQ(vfs_get_tree(fc), -EBUSY);
	bool owned;
	int err;
	char* msg = context_log_take(log, 200, &owned, &err);
	ASSERT_NE(msg, nullptr);
	EXPECT_STREQ(msg, "w memfs1: reusing existing filesystem not allowed\n");
	if (owned)
		kfree(msg);
	put_fs_context(fc);
	unmount_memfs(a);
}

TEST(Super, AnonymousDeviceNumbers)
{
	u32 a, b;
	ASSERT_EQ(get_anon_bdev(&a), 0);
	ASSERT_EQ(get_anon_bdev(&b), 0);
	EXPECT_NE(a, b);
	EXPECT_EQ(MAJOR(a), 0u);
	EXPECT_GE(MINOR(a), 1u);
	free_anon_bdev(a);
	u32 c;
	ASSERT_EQ(get_anon_bdev(&c), 0);
	EXPECT_EQ(c, a); // the lowest free minor comes back
	free_anon_bdev(b);
	free_anon_bdev(c);
}

} // namespace

namespace {

int rootless_get_tree(fs_context*) { return 0; }
const fs_context_operations rootless_ops = { .get_tree = rootless_get_tree };
int rootless_init(fs_context* fc)
{
	fc->ops = &rootless_ops;
	return 0;
}

// A type that claims success without building a tree gets its mount refused
// (the machine is not stopped).
TEST(Super, TreeBuilderWithoutARootIsRefused)
{
	file_system_type broken = { .name = "broken", .init_context = rootless_init };
	fs_context* fc = fs_context_for_mount(&broken, 0);
	ASSERT_FALSE(IS_ERR(fc));
	EXPECT_EQ(vfs_get_tree(fc), -EINVAL);
	put_fs_context(fc);
}

// An inode still referenced at unmount is reported, and its super block stays
// readable for its holder instead of being poisoned.
TEST(Super, BusyInodeAtUnmountKeepsItsSuperBlock)
{
	dentry* root = mount_memfs();
	vfs_superblock* sb = root->d_super;
	inode* held = iget_locked(sb, 4242);
	unlock_new_inode(held);
	int evicted = calls.evict;
	unmount_memfs(root);
	EXPECT_TRUE(sb->flags & SB_DYING);
	EXPECT_EQ(held->sb, sb);
	EXPECT_EQ(held->mapping, &held->data);
	EXPECT_NE(held->sb->ops, nullptr);
	iput(held); // the instance is gone: evicted at once
	EXPECT_EQ(calls.evict, evicted + 2); // the root earlier, this one now
}

} // namespace

namespace {

TEST(Super, KeyedInstancesAreSharedPerKey)
{
	int key_a, key_b;
	memfs_key = &key_a;
	dentry* a1 = mount_memfs(&memfs_keyed_type);
	dentry* a2 = mount_memfs(&memfs_keyed_type);
	memfs_key = &key_b;
	dentry* b = mount_memfs(&memfs_keyed_type);
	EXPECT_EQ(a1->d_super, a2->d_super);
	EXPECT_NE(a1->d_super, b->d_super);
	EXPECT_EQ(a1->d_super->fs_private, &key_a);
	unmount_memfs(a1);
	unmount_memfs(a2);
	unmount_memfs(b);
}

// The shrinker splits a request between dentries and inodes by their counts
// and always scans at least one of each.
TEST(Super, ShrinkerSplitsTheScan)
{
	dentry* root = mount_memfs();
	vfs_superblock* sb = root->d_super;
	for (int k = 0; k < 10; k++)
		dput(add_child(root, ("n" + std::to_string(k)).c_str(), 0)); // negative: no inode behind
	for (u64 n = 1; n <= 5; n++) {
		inode* i = iget_locked(sb, 8000 + n);
		unlock_new_inode(i);
		iput(i);
	}
	EXPECT_EQ(super_cache_count(sb), 15);
	// 6 of 16 shares: 3 of the dentries and 1 of the inodes, each plus one.
	EXPECT_EQ(super_cache_scan(sb, 6), 6);
	EXPECT_EQ(sb->dentry_lru.count, 6);
	EXPECT_EQ(sb->inode_lru.count, 3);
	unmount_memfs(root);
}

// The kernel log's text so far.
std::string log_text()
{
	log_dump_cursor iter{};
	kmsg_dump_rewind(&iter);
	std::string out;
	char line[512];
	size_t len;
	while (kmsg_dump_get_line(&iter, false, line, sizeof(line), &len))
		out.append(line, len);
	return out;
}

// Unmounting while an entry is still held reports it and goes on.
TEST(Super, UnmountReportsEntriesStillInUse)
{
	dentry* root = mount_memfs();
	dentry* held = add_child(root, "held", S_IFREG | 0644);
	unmount_memfs(root);
	std::string out = log_text();
	EXPECT_NE(out.find("still in use (1) [unmount of memfs memfs]"), std::string::npos) << out;
	EXPECT_NE(out.find("VFS: Busy inodes after unmount of memfs (memfs)"), std::string::npos) << out;
	EXPECT_EQ(held->d_super->fs_type, &memfs_type); // the record is still there
	dput(held);
}

} // namespace
