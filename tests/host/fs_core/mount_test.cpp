// Mount records: creation from a context, references, write access and
// read-only transitions, attaching into a namespace, lookup on the
// mountpoint, busy tests and unmounting.
#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/percpu.h>

#include "tarvo_host.h"
#include "../../../fs/mount_internal.h"

using namespace tarvo;
using namespace fs_test;

namespace {

mount_view* new_mount()
{
	fs_context* fc = fs_context_for_mount(&memfs_type, 0);
	mount_view* v = fc_mount(fc);
	put_fs_context(fc);
	return v;
}

TEST(Mount, CreationReferencesAndWriteAccess)
{
	mount_view* v = new_mount();
	ASSERT_FALSE(IS_ERR(v));
	mount_entry* m = real_mount(v);
	EXPECT_EQ(m->me_parent, m);
	EXPECT_EQ(m->me_mountpoint, v->mv_root);
	EXPECT_GE(m->me_unique_id, 0x80000001u);
	EXPECT_STREQ(m->me_devname, "none");
	EXPECT_EQ(mount_count(m), 1);
	mntget(v);
	EXPECT_EQ(mount_count(m), 2);
	mntput(v);

	EXPECT_EQ(mnt_get_write_access(v), 0);
	EXPECT_EQ(mount_make_readonly(m), -EBUSY); // a writer is active
	EXPECT_FALSE(v->mv_flags & MNT_WRITE_HOLD);
	mnt_put_write_access(v);
	EXPECT_EQ(mount_make_readonly(m), 0);
	EXPECT_TRUE(__mnt_is_readonly(v));
	EXPECT_EQ(mnt_get_write_access(v), -EROFS);

	vfs_superblock* sb = v->mv_sb;
	int kills = calls.kill;
	mntput(v);
	flush_delayed_mntput();
	EXPECT_EQ(calls.kill, kills + 1);
	(void)sb;
}

TEST(Mount, ReadonlyRemountRefusedWhileUnlinkedInodesAreOpen)
{
	mount_view* v = new_mount();
	vfs_superblock* sb = v->mv_sb;
	inode* i = new_inode(sb);
	clear_nlink(i);
	EXPECT_EQ(sb_prepare_readonly_remount(sb), -EBUSY);
	iput(i);
	EXPECT_EQ(sb_prepare_readonly_remount(sb), 0);
	EXPECT_EQ(sb->ro_change_pending, 1);
	sb->ro_change_pending = 0;
	mntput(v);
	flush_delayed_mntput();
}

} // namespace

namespace {

// Access-time rules of a read through a mount: relative atime updates once
// after a change, then only after a day; mount and inode flags forbid it.
TEST(Mount, AccessTimeRules)
{
	mount_view* v = new_mount();
	inode* i = v->mv_root->d_node;
	path p = { v, v->mv_root };
	const s64 now = 1700000000; // the fixture's clock, whole seconds on this instance
	struct row {
		int mnt_flags;
		u32 inode_flags;
		s64 atime, mtime, ctime;
		bool want;
	};
	const row rows[] = {
		{ 0, 0, now - 10, now - 100, now - 100, true },
		{ 0, 0, now, now - 100, now - 100, false },		   // already current
		{ MNT_RELATIME, 0, now - 10, now - 100, now - 100, false }, // read since the last change
		{ MNT_RELATIME, 0, now - 10, now - 5, now - 100, true },    // written since the last read
		{ MNT_RELATIME, 0, now - 90000, now - 100000, now - 100000, true }, // a day old
		{ MNT_NOATIME, 0, now - 10, now - 5, now - 5, false },
		{ 0, S_NOATIME, now - 10, now - 5, now - 5, false },
		{ MNT_NODIRATIME, 0, now - 10, now - 5, now - 5, false }, // the root is a directory
	};
	for (const row& r : rows) {
		v->mv_flags = r.mnt_flags;
		i->flags = r.inode_flags;
		i->atime_sec = r.atime;
		i->mtime_sec = r.mtime;
		i->ctime_sec = r.ctime;
		i->atime_nsec = i->mtime_nsec = i->ctime_nsec = 0;
		EXPECT_EQ(atime_update_needed(&p, i), r.want) << r.mnt_flags << " " << r.atime;
	}
	v->mv_flags = 0;
	i->flags = 0;
	i->atime_sec = now - 10;
	touch_atime(&p);
	EXPECT_EQ(i->atime_sec, now);
	EXPECT_TRUE(i->state & I_DIRTY_SYNC);
	mntput(v);
	flush_delayed_mntput();
}

} // namespace

namespace {

// References taken on one CPU and dropped on another sum correctly; a
// mount in a namespace is never released by a put, even when one CPU's
// count goes negative and the sum passes through zero.
TEST(Mount, PerCpuCountsAndNamespaceMembers)
{
	mount_view* v = new_mount();
	mount_entry* m = real_mount(v);
	tarvo_host::set_current_cpu(1);
	mntget(v);
	mntget(v);
	tarvo_host::set_current_cpu(0);
	EXPECT_EQ(mount_count(m), 3);
	mntput(v);
	mntput(v);
	EXPECT_EQ(mount_count(m), 1);
	EXPECT_LT(per_cpu_ptr(m->me_counts, 0)->mc_refs, 0); // dropped where it was not taken

	mount_ns* ns = mount_ns_alloc(true);
	mount_ns_add(ns, m);
	int kills = calls.kill;
	mntput(v); // the sum reaches 0, but a member is never released here
	flush_delayed_mntput();
	EXPECT_EQ(calls.kill, kills);
	mntget(v);
	m->me_ns = nullptr;
	list_del_init(&m->me_tree_link);
	kfree(ns);
	mntput(v);
	flush_delayed_mntput();
	EXPECT_EQ(calls.kill, kills + 1);
}

} // namespace

namespace {

struct TreeFixture : ::testing::Test {
	void SetUp() override
	{
		top = new_mount();
		ns = mount_ns_alloc(false);
		topm = real_mount(top);
		ns->mns_root = topm;
		ns->mns_count = 1;
		mount_ns_add(ns, topm);
		saved = init_mount_ns;
		init_mount_ns = ns;
	}
	void TearDown() override
	{
		flush_delayed_mntput();
		init_mount_ns = saved;
		topm->me_ns = nullptr;
		list_del_init(&topm->me_tree_link);
		kfree(ns);
		mntput(top);
		flush_delayed_mntput();
	}
	// Attaches m on dir of parent.
	void attach(mount_view* parent, dentry* dir, mount_entry* m)
	{
		path at = { mntget(parent), dentry_get(dir) };
		mount_site* site = mount_lock_site(&at, false);
		ASSERT_FALSE(IS_ERR(site));
		ASSERT_EQ(mount_add(m, site, &at, 0), 0);
		mount_unlock_site(site);
		path_put(&at);
	}
	// A directory `name` under the top's root with a fresh mount on it.
	mount_view* mount_on(const char* name, dentry** dir)
	{
		*dir = add_child(top->mv_root, name, S_IFDIR | 0755);
		mount_view* sub = new_mount();
		attach(top, *dir, real_mount(sub));
		return sub;
	}
	mount_view* top = nullptr;
	mount_entry* topm = nullptr;
	mount_ns* ns = nullptr;
	mount_ns* saved = nullptr;
};

TEST_F(TreeFixture, RecursiveBindCopiesTheSubtree)
{
	dentry* a = add_child(top->mv_root, "a", S_IFDIR | 0755);
	dentry* b = add_child(top->mv_root, "b", S_IFDIR | 0755);
	mount_view* sub = new_mount();
	attach(top, a, real_mount(sub));
	path whole = { top, top->mv_root };
	mount_entry* copy = mount_bind_copy(&whole, true);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_EQ(copy->me_view.mv_root, top->mv_root);
	attach(top, b, copy);
	mount_entry* sub_copy = mount_lookup_child(&copy->me_view, a);
	ASSERT_NE(sub_copy, nullptr);
	EXPECT_NE(sub_copy, real_mount(sub));
	EXPECT_EQ(sub_copy->me_view.mv_sb, sub->mv_sb);
	EXPECT_EQ(ns->mns_count, 4u);
	// A single bind leaves the child behind.
	mount_entry* single = mount_bind_copy(&whole, false);
	ASSERT_FALSE(IS_ERR(single));
	EXPECT_TRUE(list_empty(&single->me_children));
	mntput(&single->me_view);
	EXPECT_EQ(mount_do_umount(copy, 0x2), 0); // lazily, with its child
	EXPECT_EQ(ns->mns_count, 2u);
	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
	dput(a);
	dput(b);
}

TEST_F(TreeFixture, UnbindableMountsInCopies)
{
	dentry* a;
	mount_view* sub = mount_on("a", &a);
	sub->mv_flags |= MNT_UNBINDABLE;
	mount_entry* copy = mount_copy_tree(topm, top->mv_root, 0);
	ASSERT_FALSE(IS_ERR(copy));
	EXPECT_TRUE(list_empty(&copy->me_children)); // skipped
	mntput(&copy->me_view);
	sub->mv_flags |= MNT_LOCKED;
	copy = mount_copy_tree(topm, top->mv_root, 0);
	EXPECT_EQ(PTR_ERR(copy), -EPERM); // would reveal what it covers
	sub->mv_flags &= ~(MNT_LOCKED | MNT_UNBINDABLE);
	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
	dput(a);
}

TEST_F(TreeFixture, MoveAndLoop)
{
	dentry* a = add_child(top->mv_root, "a", S_IFDIR | 0755);
	dentry* c = add_child(top->mv_root, "c", S_IFDIR | 0755);
	mount_view* sub = new_mount();
	attach(top, a, real_mount(sub));
	dentry* inner = add_child(sub->mv_root, "inner", S_IFDIR | 0755);
	path from = { sub, sub->mv_root };
	path into_itself = { mntget(sub), dentry_get(inner) };
	EXPECT_EQ(mount_move(&from, &into_itself, false, nullptr), -ELOOP);
	path_put(&into_itself);
	path to = { mntget(top), dentry_get(c) };
	EXPECT_EQ(mount_move(&from, &to, false, nullptr), 0);
	path_put(&to);
	EXPECT_EQ(mount_lookup_child(top, c), real_mount(sub));
	EXPECT_EQ(mount_lookup_child(top, a), nullptr);
	EXPECT_FALSE(d_mountpoint(a));
	EXPECT_TRUE(d_mountpoint(c));
	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
	dput(inner);
	dput(a);
	dput(c);
}


TEST_F(TreeFixture, AttachLookupAndUnmount)
{
	dentry* dir;
	mount_view* sub = mount_on("mnt", &dir);
	path at = { top, dir };
	EXPECT_TRUE(d_mountpoint(dir));
	EXPECT_TRUE(mount_is_mounted(sub));
	EXPECT_EQ(ns->mns_count, 2u);
	EXPECT_GT(ns->mns_event, 0u);
	EXPECT_TRUE(path_is_mountpoint(&at));
	EXPECT_TRUE(path_has_mount_on_top(&at));
	EXPECT_TRUE(dentry_is_local_mountpoint(dir));
	mount_view* found = mount_lookup_child_counted(&at);
	EXPECT_EQ(found, sub);
	path inside = { sub, sub->mv_root };
	EXPECT_TRUE(path_is_under(&inside, &at));

	// Another mount on the same spot goes on top of the first.
	mount_view* over = new_mount();
	path again = { mntget(top), dentry_get(dir) };
	mount_site* s2 = mount_lock_site(&again, false);
	ASSERT_FALSE(IS_ERR(s2));
	EXPECT_EQ(again.p_mount, sub);
	ASSERT_EQ(mount_add(real_mount(over), s2, &again, 0), 0);
	mount_unlock_site(s2);
	path_put(&again);

	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), -EBUSY); // `over` sits on it and `found` holds it
	EXPECT_EQ(mount_do_umount(real_mount(over), 0), 0);
	mntput(found);
	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
	EXPECT_FALSE(d_mountpoint(dir));
	EXPECT_EQ(ns->mns_count, 1u);
	EXPECT_EQ(mount_do_umount(topm, 0), -EINVAL); // the namespace root stays
	dput(dir);
}

TEST_F(TreeFixture, DetachMountsOfARemovedDentry)
{
	dentry* dir;
	(void)mount_on("gone", &dir);
	int kills = calls.kill;
	d_invalidate(dir); // the directory went away: what is mounted on it goes too
	EXPECT_FALSE(d_mountpoint(dir));
	flush_delayed_mntput();
	EXPECT_EQ(calls.kill, kills + 1);
	dput(dir);
}

// An expiry pass only marks; a use between passes (any mntput) or a
// holder keeps the mount; two passes with nothing between unmount it.
TEST_F(TreeFixture, ExpiryPassesUnmountUnusedMounts)
{
	dentry* dir;
	mount_view* sub = mount_on("e", &dir);
	LIST_HEAD(expiring);
	mnt_set_expiry(sub, &expiring);
	mark_mounts_for_expiry(&expiring);
	EXPECT_EQ(mount_lookup_child(top, dir), real_mount(sub));
	mntput(mntget(sub)); // used
	mark_mounts_for_expiry(&expiring);
	EXPECT_EQ(mount_lookup_child(top, dir), real_mount(sub));
	mntget(sub);
	mark_mounts_for_expiry(&expiring); // marked, but busy
	EXPECT_EQ(mount_lookup_child(top, dir), real_mount(sub));
	mntput(sub);
	mark_mounts_for_expiry(&expiring);
	mark_mounts_for_expiry(&expiring);
	EXPECT_EQ(mount_lookup_child(top, dir), nullptr);
	EXPECT_TRUE(list_empty(&expiring));
	EXPECT_EQ(ns->mns_count, 1u);
	dput(dir);
}

// The mount an automount point hands back goes on as a shrinkable mount;
// a second one finds the spot taken and goes away; its own root loops.
TEST_F(TreeFixture, FinishingAutomounts)
{
	dentry* dir = add_child(top->mv_root, "auto", S_IFDIR | 0755);
	path at = { top, dir };
	EXPECT_EQ(mount_finish_automount(nullptr, &at), 0);
	EXPECT_EQ(mount_finish_automount(static_cast<mount_view*>(ERR_PTR(-EIO)), &at), -EIO);
	mount_view* v = mntget(new_mount()); // two references handed over
	EXPECT_EQ(mount_finish_automount(v, &at), 0);
	EXPECT_EQ(mount_lookup_child(top, dir), real_mount(v));
	EXPECT_TRUE(v->mv_flags & MNT_SHRINKABLE);
	int kills = calls.kill;
	EXPECT_EQ(mount_finish_automount(mntget(new_mount()), &at), 0);
	flush_delayed_mntput();
	EXPECT_EQ(calls.kill, kills + 1); // discarded
	path own_root = { v, v->mv_root };
	mntget(v);
	EXPECT_EQ(mount_finish_automount(mntget(v), &own_root), -ELOOP);
	EXPECT_EQ(mount_count(real_mount(v)), 1);
	mount_tree_lock();
	mount_hash_lock();
	mount_shrink_submounts(topm); // an idle shrinkable mount goes
	mount_hash_unlock();
	mount_tree_unlock();
	EXPECT_EQ(mount_lookup_child(top, dir), nullptr);
	dput(dir);
}

int count_mounts(mount_view*, void* arg)
{
	int* n = static_cast<int*>(arg);
	return ++*n == 2 ? 7 : 0;
}

// A collected tree is a private copy walked by mount_iterate; a private
// clone belongs to no namespace; members stay in unique-id order.
TEST_F(TreeFixture, CollectedTreesPrivateClonesAndMemberOrder)
{
	mount_view* older = new_mount();
	dentry* a;
	mount_view* sub = mount_on("a", &a);
	dentry* b = add_child(top->mv_root, "b", S_IFDIR | 0755);
	attach(top, b, real_mount(older));
	u64 last = 0;
	for (list_links* pos = ns->mns_mounts.next; pos != &ns->mns_mounts; pos = pos->next) {
		u64 id = container_of(pos, mount_entry, me_tree_link)->me_unique_id;
		EXPECT_GT(id, last);
		last = id;
	}
	path whole = { top, top->mv_root };
	mount_view* tree = mount_collect(&whole);
	ASSERT_FALSE(IS_ERR(tree));
	EXPECT_EQ(real_mount(tree)->me_ns, nullptr);
	int n = 0;
	EXPECT_EQ(mount_iterate(count_mounts, &n, tree), 7); // stops at the second
	mount_drop_collected(tree);
	path at_sub = { sub, sub->mv_root };
	mount_view* clone = clone_private_mount(&at_sub);
	ASSERT_FALSE(IS_ERR(clone));
	EXPECT_EQ(real_mount(clone)->me_ns, MNT_NS_INTERNAL);
	EXPECT_FALSE(mount_has_parent(real_mount(clone)));
	kern_unmount(clone);
	sub->mv_flags |= MNT_UNBINDABLE;
	EXPECT_EQ(PTR_ERR(clone_private_mount(&at_sub)), -EINVAL);
	sub->mv_flags &= ~MNT_UNBINDABLE;
	EXPECT_EQ(mount_do_umount(real_mount(older), 0), 0);
	EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
	dput(a);
	dput(b);
}

// Propagation types: a peer made slave takes as master the peer with its
// own root, even when another peer comes first in the ring.
TEST_F(TreeFixture, SlaveChoosesThePeerWithTheSameRoot)
{
	dentry* a;
	mount_view* sub = mount_on("a", &a);
	mount_entry* m = real_mount(sub);
	dentry* inner = add_child(sub->mv_root, "inner", S_IFDIR | 0755);
	mount_tree_lock();
	ASSERT_EQ(group_ids_invent(m, false), 0);
	prop_change_type(m, MS_SHARED);
	EXPECT_GT(m->me_group_id, 0);
	mount_entry* same_root = mount_clone(m, sub->mv_root, 0);
	mount_entry* other_root = mount_clone(m, inner, 0); // now right after m in the ring
	ASSERT_FALSE(IS_ERR(same_root));
	ASSERT_FALSE(IS_ERR(other_root));
	EXPECT_TRUE(prop_is_peer(m, same_root) && prop_is_peer(m, other_root));
	EXPECT_EQ(container_of(m->me_peers.next, mount_entry, me_peers), other_root);
	prop_change_type(m, MS_SLAVE);
	EXPECT_EQ(m->me_master, same_root);
	EXPECT_EQ(m->me_group_id, 0);
	EXPECT_FALSE(m->me_view.mv_flags & MNT_SHARED);
	// The last two peers: private releases nothing the other still uses;
	// then a lone shared mount made private frees its slaves.
	prop_change_type(m, MS_PRIVATE);
	EXPECT_EQ(m->me_master, nullptr);
	prop_change_type(other_root, MS_PRIVATE);
	EXPECT_EQ(same_root->me_master, nullptr);
	EXPECT_TRUE(same_root->me_view.mv_flags & MNT_SHARED);
	mount_entry* slave = mount_clone(same_root, sub->mv_root, CL_SLAVE);
	ASSERT_FALSE(IS_ERR(slave));
	EXPECT_EQ(slave->me_master, same_root);
	prop_change_type(same_root, MS_PRIVATE);
	EXPECT_EQ(same_root->me_group_id, 0);
	EXPECT_EQ(slave->me_master, nullptr);
	prop_change_type(slave, MS_UNBINDABLE);
	EXPECT_TRUE(slave->me_view.mv_flags & MNT_UNBINDABLE);
	mount_tree_unlock();
	mntput(&slave->me_view);
	mntput(&same_root->me_view);
	mntput(&other_root->me_view);
	EXPECT_EQ(mount_do_umount(m, 0), 0);
	dput(inner);
	dput(a);
}

// A mount attached below a shared mount is copied into its peer; its
// unmount takes the copy along.
TEST_F(TreeFixture, MountsPropagateToPeers)
{
	dentry* a;
	dentry* b = add_child(top->mv_root, "b", S_IFDIR | 0755);
	mount_view* sub = mount_on("a", &a);
	mount_entry* m = real_mount(sub);
	dentry* x = add_child(sub->mv_root, "x", S_IFDIR | 0755);
	mount_tree_lock();
	ASSERT_EQ(group_ids_invent(m, false), 0);
	prop_change_type(m, MS_SHARED);
	mount_tree_unlock();
	path whole = { sub, sub->mv_root };
	mount_tree_lock();
	mount_entry* peer = mount_bind_copy(&whole, false);
	mount_tree_unlock();
	ASSERT_FALSE(IS_ERR(peer));
	EXPECT_TRUE(prop_is_peer(m, peer));
	attach(top, b, peer);
	mount_view* inner = new_mount();
	attach(sub, x, real_mount(inner));
	mount_entry* copy = mount_lookup_child(&peer->me_view, x);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->me_view.mv_sb, inner->mv_sb);
	EXPECT_TRUE(prop_is_peer(copy, real_mount(inner)));
	EXPECT_EQ(ns->mns_count, 5u);
	EXPECT_EQ(mount_do_umount(real_mount(inner), 0), 0);
	EXPECT_EQ(mount_lookup_child(&peer->me_view, x), nullptr);
	EXPECT_EQ(ns->mns_count, 3u);
	EXPECT_EQ(mount_do_umount(peer, 0), 0);
	EXPECT_EQ(mount_do_umount(m, 0), 0);
	dput(x);
	dput(a);
	dput(b);
}

// A shared mount at /a with a peer bound at /b (the scene of the tests
// below): made with the tree calls the system calls use.
struct PeerScene : TreeFixture {
	void SetUp() override
	{
		TreeFixture::SetUp();
		a_dir = add_child(top->mv_root, "a", S_IFDIR | 0755);
		b_dir = add_child(top->mv_root, "b", S_IFDIR | 0755);
		c_dir = add_child(top->mv_root, "c", S_IFDIR | 0755);
		a = new_mount();
		attach(top, a_dir, real_mount(a));
		x = add_child(a->mv_root, "x", S_IFDIR | 0755);
		mount_tree_lock();
		ASSERT_EQ(group_ids_invent(real_mount(a), false), 0);
		prop_change_type(real_mount(a), MS_SHARED);
		path whole = { a, a->mv_root };
		b = mount_bind_copy(&whole, false);
		mount_tree_unlock();
		ASSERT_FALSE(IS_ERR(b));
		attach(top, b_dir, b);
	}
	void TearDown() override
	{
		EXPECT_EQ(mount_do_umount(b, 0x2), 0);
		EXPECT_EQ(mount_do_umount(real_mount(a), 0x2), 0);
		dput(x);
		dput(a_dir);
		dput(b_dir);
		dput(c_dir);
		TreeFixture::TearDown();
	}
	// A fresh mount attached on d of parent.
	mount_view* mount_at(mount_view* parent, dentry* d)
	{
		mount_view* m = new_mount();
		attach(parent, d, real_mount(m));
		return m;
	}
	// Moves the mount m (attached) onto `to`, or beneath the top mount there.
	int move(mount_view* m, mount_view* onto, dentry* d, bool beneath)
	{
		path from = { m, m->mv_root };
		path to = { mntget(onto), dentry_get(d) };
		int err = mount_move(&from, &to, beneath, top);
		path_put(&to);
		return err;
	}
	dentry* a_dir = nullptr;
	dentry* b_dir = nullptr;
	dentry* c_dir = nullptr;
	dentry* x = nullptr;
	mount_view* a = nullptr;
	mount_entry* b = nullptr;
};

// A mount moved into a shared mount is copied into its peer; a mount whose
// parent is shared may not be moved out.
TEST_F(PeerScene, MoveIntoASharedMountPropagates)
{
	mount_view* m = mount_at(top, c_dir);
	ASSERT_EQ(move(m, a, x, false), 0);
	mount_entry* copy = mount_lookup_child(&b->me_view, x);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->me_view.mv_sb, m->mv_sb);
	EXPECT_TRUE(prop_is_peer(copy, real_mount(m)));
	EXPECT_EQ(mount_lookup_child(top, c_dir), nullptr);
	EXPECT_EQ(move(m, top, c_dir, false), -EINVAL); // out of a shared parent
	EXPECT_EQ(ns->mns_count, 5u);
	EXPECT_EQ(mount_do_umount(real_mount(m), 0), 0);
	EXPECT_EQ(mount_lookup_child(&b->me_view, x), nullptr);
	EXPECT_EQ(ns->mns_count, 3u);
}

// A mount goes beneath the top mount of a/x; its copy goes beneath that
// mount's copy in the peer, which is moved onto the new copy's root.
TEST_F(PeerScene, MoveBeneathKeepsTheTopOnTopInEveryPeer)
{
	mount_view* over = mount_at(a, x);
	mount_view* under = mount_at(top, c_dir);
	mount_entry* over_copy = mount_lookup_child(&b->me_view, x);
	ASSERT_NE(over_copy, nullptr);
	EXPECT_EQ(move(under, over, over->mv_root, true), 0);
	EXPECT_EQ(mount_lookup_child(a, x), real_mount(under));
	EXPECT_EQ(mount_lookup_child(under, under->mv_root), real_mount(over));
	mount_entry* under_copy = mount_lookup_child(&b->me_view, x);
	ASSERT_NE(under_copy, nullptr);
	EXPECT_EQ(under_copy->me_view.mv_sb, under->mv_sb);
	EXPECT_EQ(mount_lookup_child(&under_copy->me_view, under->mv_root), over_copy);
	EXPECT_EQ(over_copy->me_parent, under_copy);
	// Nothing goes beneath a mount right on the namespace root.
	EXPECT_EQ(move(under, a, a->mv_root, true), -EINVAL);
	EXPECT_EQ(mount_do_umount(real_mount(over), 0), 0);
	EXPECT_EQ(mount_lookup_child(&under_copy->me_view, under->mv_root), nullptr);
	EXPECT_EQ(mount_do_umount(real_mount(under), 0), 0);
	EXPECT_EQ(mount_lookup_child(&b->me_view, x), nullptr);
	EXPECT_EQ(ns->mns_count, 3u);
}

// A mount stacked on the peer's copy survives the unmount of the mount the
// copy came from and sits where the copy was.
TEST_F(PeerScene, PropagatedUnmountReattachesTheTopper)
{
	mount_view* m = mount_at(a, x);
	mount_entry* copy = mount_lookup_child(&b->me_view, x);
	ASSERT_NE(copy, nullptr);
	mount_tree_lock();
	prop_change_type(copy, MS_PRIVATE); // the topper stays its own
	mount_tree_unlock();
	mount_view* topper = mount_at(&copy->me_view, copy->me_view.mv_root);
	EXPECT_EQ(mount_do_umount(real_mount(m), 0x2), 0);
	EXPECT_EQ(mount_lookup_child(&b->me_view, x), real_mount(topper));
	EXPECT_EQ(real_mount(topper)->me_parent, b);
	EXPECT_EQ(ns->mns_count, 4u);
	EXPECT_EQ(mount_do_umount(real_mount(topper), 0), 0);
	EXPECT_EQ(mount_lookup_child(&b->me_view, x), nullptr);
}

} // namespace
