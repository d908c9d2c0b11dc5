// Path walks as tables: a tree with directories, files and links, a
// second instance mounted on one directory, and for each name and set of
// lookup flags the path it resolves to (as d_path prints it) or the error.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fs_fixture.h"

#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/namei.h>
#include <tarvo/sched.h>

#include "../../../fs/namei_internal.h"

using namespace tarvo;
using namespace fs_test;

namespace {

mount_view* new_mount(file_system_type* type = &memfs_type)
{
	fs_context* fc = fs_context_for_mount(type, 0);
	mount_view* v = fc_mount(fc);
	put_fs_context(fc);
	return v;
}

const char* link_body(dentry*, inode* i, link_release*) { return i->link; }
const inode_operations link_ops = {.get_link = link_body};

// A symbolic link: its inode has a get_link, which is what makes the entry
// a link for the walk.
dentry* symlink_child(dentry* parent, const char* name, const char* body)
{
	hashed_name q = name_of(parent, name);
	dentry* d = d_alloc(parent, &q);
	if (!d)
		return nullptr;
	inode* i = new_inode(parent->d_super);
	i->ino = get_next_ino();
	i->mode = S_IFLNK | 0777;
	i->ops = &link_ops;
	i->link = const_cast<char*>(body);
	d_add(d, i);
	return d;
}

// Links that name an object rather than a text, as /proc's descriptor
// links do: following one jumps the walk to the path kept in the inode.
const char* jump_to_kept_path(dentry* d, inode* i, link_release*)
{
	if (!d)
		return ERR_PTR<const char>(-ECHILD);
	path target = *static_cast<path*>(i->private_data);
	path_get(&target);
	int err = walk_jump_to_link(&target);
	return err ? ERR_PTR<const char>(err) : nullptr;
}
const inode_operations jump_ops = {.get_link = jump_to_kept_path};

// A link whose resolution first walks a name of its own (kept in the
// inode), as a file system may, and jumps to where that walk ends.
const char* walk_then_jump(dentry* d, inode* i, link_release*)
{
	if (!d)
		return ERR_PTR<const char>(-ECHILD);
	path target;
	int err = kern_path(static_cast<const char*>(i->private_data), LK_FOLLOW, &target);
	if (!err)
		err = walk_jump_to_link(&target);
	return err ? ERR_PTR<const char>(err) : nullptr;
}
const inode_operations walk_then_jump_ops = {.get_link = walk_then_jump};

dentry* special_link_child(dentry* parent, const char* name, const inode_operations* ops, void* data)
{
	dentry* d = symlink_child(parent, name, nullptr);
	if (d) {
		d_inode(d)->ops = ops;
		d_inode(d)->private_data = data;
	}
	return d;
}

// Moves x under `to` as a rename does, with the root and both of the
// moving tests' parents locked; false when the target could not be made.
bool move_under(dentry* x, dentry* to, dentry* root, dentry* s1, dentry* s2)
{
	dentry* target = add_child(to, "x", 0); // negative
	if (!target)
		return false;
	inode_lock(d_inode(root));
	inode_lock(d_inode(s1));
	inode_lock(d_inode(s2));
	d_move(x, target);
	inode_unlock(d_inode(s2));
	inode_unlock(d_inode(s1));
	inode_unlock(d_inode(root));
	dput(target);
	return true;
}

// The tree, with the second instance mounted on /mnt:
//   /a/b/f   /a/rel -> b   /a/abs -> /a/b   /a/dangle -> none
//   /a/up -> ..   /c0 -> c1 -> ... -> c40 -> a   /loop -> loop
//   /nest40 -> c22/../c21   /nest41 -> c21/../c21
//   /mnt (mount) /mnt/inner/g   /mnt/out -> /a
class Walk : public ::testing::Test {
protected:
	void SetUp() override
	{
		names_cache_init();
		top = new_mount();
		ns = mount_ns_alloc(false);
		ASSERT_FALSE(IS_ERR(ns));
		mount_entry* topm = real_mount(top);
		ns->mns_root = topm;
		ns->mns_count = 1;
		mount_ns_add(ns, topm);
		saved_ns = init_mount_ns;
		init_mount_ns = ns;

		dentry* root = top->mv_root;
		keep(a = add_child(root, "a", S_IFDIR | 0755));
		keep(b = add_child(a, "b", S_IFDIR | 0755));
		keep(add_child(b, "f", S_IFREG | 0644));
		keep(symlink_child(a, "rel", "b"));
		keep(symlink_child(a, "abs", "/a/b"));
		keep(symlink_child(a, "dangle", "none"));
		keep(symlink_child(a, "up", ".."));
		keep(symlink_child(root, "loop", "loop"));
		for (int i = 0; i <= 40; i++) {
			link_names[i] = "c" + std::to_string(i);
			link_bodies[i] = i == 40 ? std::string("a") : "c" + std::to_string(i + 1);
		}
		for (int i = 0; i <= 40; i++)
			keep(symlink_child(root, link_names[i].c_str(), link_bodies[i].c_str()));
		// Links followed inside a link's body count toward the same limit.
		keep(symlink_child(root, "nest40", "c22/../c21"));
		keep(symlink_child(root, "nest41", "c21/../c21"));
		keep(mnt_dir = add_child(root, "mnt", S_IFDIR | 0755));

		sub = new_mount();
		path at = {mntget(top), dentry_get(mnt_dir)};
		mount_site* site = mount_lock_site(&at, false);
		ASSERT_FALSE(IS_ERR(site));
		ASSERT_EQ(mount_add(real_mount(sub), site, &at, 0), 0);
		mount_unlock_site(site);
		path_put(&at);
		dentry* inner = add_child(sub->mv_root, "inner", S_IFDIR | 0755);
		keep(inner);
		keep(add_child(inner, "g", S_IFREG | 0644));
		keep(symlink_child(sub->mv_root, "out", "/a"));

		path rootp = {top, root};
		fs_set_root(&init_fs, &rootp);
		fs_set_pwd(&init_fs, &rootp);
	}

	void TearDown() override
	{
		path none = {};
		// Give back the root and working directory taken above.
		path old_root = init_fs.fs_root, old_pwd = init_fs.fs_pwd;
		init_fs.fs_root = none;
		init_fs.fs_pwd = none;
		path_put(&old_root);
		path_put(&old_pwd);
		for (int i = kept - 1; i >= 0; i--)
			dput(held[i]);
		EXPECT_EQ(mount_do_umount(real_mount(sub), 0), 0);
		flush_delayed_mntput();
		init_mount_ns = saved_ns;
		real_mount(top)->me_ns = nullptr;
		list_del_init(&real_mount(top)->me_tree_link);
		mount_ns_put(ns);
	}

	void keep(dentry* d)
	{
		ASSERT_TRUE(d);
		held[kept++] = d;
	}

	// "/x/y" for a resolved name, "E<n>" for an error.
	std::string walk(const char* name, u32 flags, const path* root = nullptr)
	{
		path_name* pn = getname_kernel(name);
		path p;
		int err = walk_lookup_name(AT_FDCWD, pn, flags, &p, root);
		putname(pn);
		if (err)
			return "E" + std::to_string(-err);
		char buf[256];
		char* text = d_path(&p, buf, sizeof(buf));
		std::string result = IS_ERR(text) ? "E?" : text;
		path_put(&p);
		return result;
	}

	mount_view* top = nullptr;
	mount_view* sub = nullptr;
	mount_ns* ns = nullptr;
	mount_ns* saved_ns = nullptr;
	dentry* a = nullptr;
	dentry* b = nullptr;
	dentry* mnt_dir = nullptr;
	dentry* held[64] = {};
	int kept = 0;
	std::string link_names[41], link_bodies[41];
};

struct walk_case {
	const char* name;
	u32 flags;
	const char* result;
};

TEST_F(Walk, Table)
{
	const walk_case cases[] = {
		{"/", 0, "/"},
		{"/a/b/f", 0, "/a/b/f"},
		{"a/b/f", 0, "/a/b/f"},		  // relative to the working directory
		{"//a/./b//f", 0, "/a/b/f"},
		{"/..", 0, "/"},			  // ".." stays at the root
		{"/a/b/../..", 0, "/"},
		{"/a/b/f/", 0, "E20"},		  // ENOTDIR: a trailing '/' needs a directory
		{"/a/b/f/..", 0, "E20"},
		{"/a/b/f", LK_DIRECTORY, "E20"},
		{"/a/none", 0, "E2"},		  // ENOENT
		{"/a/none/x", 0, "E2"},
		{"/a/rel", 0, "/a/rel"},		  // the link itself
		{"/a/rel", LK_FOLLOW, "/a/b"},
		{"/a/rel/", 0, "/a/b"},		  // a trailing '/' follows
		{"/a/rel/f", 0, "/a/b/f"},
		{"/a/abs/f", 0, "/a/b/f"},
		{"/a/up/a/b", 0, "/a/b"},		  // ".." inside a link body
		{"/a/dangle", 0, "/a/dangle"},
		{"/a/dangle", LK_FOLLOW, "E2"},
		{"/loop", LK_FOLLOW, "E40"},		  // ELOOP
		{"/c1/b/f", 0, "/a/b/f"},		  // 40 links followed
		{"/c0/b/f", 0, "E40"},		  // the 41st refused
		{"/c21/../c21/b/f", 0, "/a/b/f"},	  // 20 + 20 in one walk
		{"/c20/../c21/b/f", 0, "E40"},	  // 21 + 20
		{"/nest40/b/f", 0, "/a/b/f"},	  // 1 + 19 + 20, nested
		{"/nest41/b/f", 0, "E40"},		  // 1 + 20 + 20
		{"/nest40", LK_FOLLOW, "/a"},
		{"/a/b/f/.", 0, "E20"},
		{"/a/b/", LK_DIRECTORY, "/a/b"},
		{"/mnt/", 0, "/mnt"},
		{"/a/dangle/", 0, "E2"},		  // a trailing '/' follows a dangling link
		{"/mnt/inner/g", 0, "/mnt/inner/g"}, // into the mount
		{"/mnt/inner/../..", 0, "/"},	  // and back out over its root
		{"/mnt/..", 0, "/"},
		{"/mnt/out/b", 0, "/a/b"},		  // a link out of the mount
		{"/mnt/inner/g", LK_NO_XDEV, "E18"}, // EXDEV
		{"/a/rel/f", LK_NO_SYMLINKS, "E40"},
		{"/a/b/f", LK_NO_SYMLINKS, "/a/b/f"},
		{"/a/b/f", LK_CACHED, "/a/b/f"},	  // everything is in the cache
		{"/a/b/nothing", LK_CACHED, "E11"},  // EAGAIN: would ask the file system
	};
	for (const walk_case& c : cases)
		EXPECT_EQ(walk(c.name, c.flags), c.result) << c.name << " flags " << c.flags;
}

// The lock-free pass finishes the plain cached case and hands everything
// else to the full walk.
TEST_F(Walk, LockFreePassCoversThePlainCase)
{
	const struct {
		const char* name;
		u32 flags;
		bool lockfree;
	} cases[] = {
		{"/a/b/f", 0, true},
		{"a/b", LK_DIRECTORY, true},
		{"/a/rel", 0, true},		 // a link not followed
		{"/a/rel", LK_FOLLOW, false}, // followed
		{"/a/rel/f", 0, false},
		{"/mnt/inner/g", 0, false},	 // a mount to cross
		{"/a/none", 0, false},	 // not in the cache
		{"/a/b/../b", 0, false},
		{"/a/b/", 0, false},
		{"/a/b/f", LK_BENEATH, false},
		{"/a/b/f", LK_DIRECTORY, false},
	};
	for (const auto& c : cases) {
		path_name* pn = getname_kernel(c.name);
		path p;
		int err = walk_lookup_lockfree(AT_FDCWD, pn, c.flags, &p, nullptr);
		putname(pn);
		EXPECT_EQ(err == 0, c.lockfree) << c.name;
		EXPECT_TRUE(err == 0 || err == -ECHILD) << c.name;
		if (!err)
			path_put(&p);
		// Either way the full answer is the same as the table's.
	}
	path_name* pn = getname_kernel("/a/b/newname");
	path parent;
	hashed_name last;
	int type;
	ASSERT_EQ(walk_parent_lockfree(AT_FDCWD, pn, 0, &parent, &last, &type, nullptr), 0);
	EXPECT_EQ(parent.p_dentry, b);
	EXPECT_EQ(std::string(last.chars, last.length), "newname");
	path_put(&parent);
	putname(pn);
}

TEST_F(Walk, ScopedWalks)
{
	// The working directory /a is the start of scoped walks.
	path start = {top, a};
	fs_set_pwd(&init_fs, &start);
	const walk_case cases[] = {
		{"b/f", LK_BENEATH, "/a/b/f"},
		{"b/..", LK_BENEATH, "/a"},
		{"..", LK_BENEATH, "E18"},		   // above the start
		{"/a/b", LK_BENEATH, "E18"},		   // an absolute name
		{"abs", LK_BENEATH | LK_FOLLOW, "E18"}, // an absolute link
		{"up", LK_BENEATH | LK_FOLLOW, "E18"},	   // a link up
		{"rel/f", LK_BENEATH, "/a/b/f"},
		{"..", LK_IN_ROOT, "/a"},		   // ".." stays at the start
		{"../../b", LK_IN_ROOT, "/a/b"},
		{"/b/f", LK_IN_ROOT, "/a/b/f"},	   // absolute names start there
	};
	for (const walk_case& c : cases)
		EXPECT_EQ(walk(c.name, c.flags), c.result) << c.name << " flags " << c.flags;
}

TEST_F(Walk, PresetRootAndParents)
{
	// A caller's root: the name resolves below it, ".." stops there.
	path root = {top, a};
	EXPECT_EQ(walk("b/f", 0, &root), "/a/b/f");
	EXPECT_EQ(walk("../../b", 0, &root), "/a/b");

	// The parent of a name, and the last component's name and type.
	path_name* pn = getname_kernel("/a/b/newname");
	path parent;
	hashed_name last;
	int type;
	ASSERT_EQ(walk_lookup_parent(AT_FDCWD, pn, 0, &parent, &last, &type, nullptr), 0);
	EXPECT_EQ(parent.p_dentry, b);
	EXPECT_EQ(type, LAST_NORM);
	EXPECT_EQ(std::string(last.chars, last.length), "newname");
	path_put(&parent);
	putname(pn);
	const struct {
		const char* name;
		int type;
	} types[] = {{"/", LAST_ROOT}, {"/a/.", LAST_DOT}, {"/a/..", LAST_DOTDOT}, {"/a/b/", LAST_NORM}};
	for (const auto& t : types) {
		pn = getname_kernel(t.name);
		ASSERT_EQ(walk_lookup_parent(AT_FDCWD, pn, 0, &parent, &last, &type, nullptr), 0) << t.name;
		EXPECT_EQ(type, t.type) << t.name;
		path_put(&parent);
		putname(pn);
	}
}

// /a/b bound on /bind: ".." from the bind's root goes to the directory it
// is mounted on, not to the bound directory's own parent.
TEST_F(Walk, DotDotAcrossABindMount)
{
	dentry* bind_dir = add_child(top->mv_root, "bind", S_IFDIR | 0755);
	ASSERT_TRUE(bind_dir);
	path source = {top, b};
	mount_entry* copy = mount_bind_copy(&source, false);
	ASSERT_FALSE(IS_ERR(copy));
	path at = {mntget(top), dentry_get(bind_dir)};
	mount_site* site = mount_lock_site(&at, false);
	ASSERT_FALSE(IS_ERR(site));
	ASSERT_EQ(mount_add(copy, site, &at, 0), 0);
	mount_unlock_site(site);
	path_put(&at);

	const walk_case cases[] = {
		{"/bind/f", 0, "/bind/f"},
		{"/bind/..", 0, "/"},
		{"/bind/../a/b/f", 0, "/a/b/f"},
		{"/bind/f/../..", 0, "E20"},
		{"/bind/./../bind/f", 0, "/bind/f"},
		{"/bind/f", LK_NO_XDEV, "E18"},
	};
	for (const walk_case& c : cases)
		EXPECT_EQ(walk(c.name, c.flags), c.result) << c.name << " flags " << c.flags;

	// Scoped at the bind's root: its ".." is outside.
	path start = {&copy->me_view, b};
	fs_set_pwd(&init_fs, &start);
	EXPECT_EQ(walk("f", LK_BENEATH), "/bind/f");
	EXPECT_EQ(walk("..", LK_BENEATH), "E18");
	EXPECT_EQ(walk("../../..", LK_IN_ROOT), "/bind");
	path rootp = {top, top->mv_root};
	fs_set_pwd(&init_fs, &rootp);

	EXPECT_EQ(mount_do_umount(copy, 0), 0);
	flush_delayed_mntput();
	EXPECT_EQ(walk("/bind/f", 0), "E2");
	dput(bind_dir);
}

// Links resolved by jumping: the walk goes on from the object (also past
// a name that no longer leads there), and the lookup flags that refuse
// such jumps, mount crossings or leaving a scoped walk refuse them here.
TEST_F(Walk, MagicLinksJumpToTheirObject)
{
	dentry* inner = nullptr;
	{
		path_name* pn = getname_kernel("/mnt/inner");
		path p;
		ASSERT_EQ(walk_lookup_name(AT_FDCWD, pn, 0, &p, nullptr), 0);
		putname(pn);
		inner = p.p_dentry;
		path_put(&p);
	}
	path to_b = {top, b}, to_inner = {sub, inner};
	char nested_ok[] = "/c2/b", nested_over[] = "/c1/b";
	dentry* root = top->mv_root;
	keep(special_link_child(a, "to_b", &jump_ops, &to_b));
	keep(special_link_child(root, "to_inner", &jump_ops, &to_inner));
	keep(special_link_child(root, "nested_ok", &walk_then_jump_ops, nested_ok));
	keep(special_link_child(root, "nested_over", &walk_then_jump_ops, nested_over));

	const walk_case cases[] = {
		{"/a/to_b", 0, "/a/to_b"},			    // not followed: the link itself
		{"/a/to_b", LK_FOLLOW, "/a/b"},
		{"/a/to_b/f", 0, "/a/b/f"},
		{"/a/to_b/..", 0, "/a"},			    // ".." from where the jump landed
		{"/a/to_b/", 0, "/a/b"},
		{"/to_inner/g", 0, "/mnt/inner/g"},		    // into another mount
		{"/a/to_b/f", LK_NO_MAGICLINKS, "E40"},	    // ELOOP
		{"/a/to_b", LK_FOLLOW | LK_NO_MAGICLINKS, "E40"},
		{"/a/to_b", LK_NO_MAGICLINKS, "/a/to_b"},	    // the link itself is fine
		{"/a/to_b/f", LK_NO_XDEV, "/a/b/f"},	    // same mount
		{"/to_inner/g", LK_NO_XDEV, "E18"},		    // EXDEV
		{"/a/to_b/f", LK_NO_SYMLINKS, "E40"},	    // still a link
		{"/nested_ok", LK_FOLLOW, "/a/b"},		    // 1 + 39 links over two walks
		{"/nested_over", LK_FOLLOW, "E40"},	    // 1 + 40: the inner walk counts on
	};
	for (const walk_case& c : cases)
		EXPECT_EQ(walk(c.name, c.flags), c.result) << c.name << " flags " << c.flags;

	// Scoped walks never jump, even to a place beneath their start.
	path start = {top, a};
	fs_set_pwd(&init_fs, &start);
	EXPECT_EQ(walk("to_b/f", LK_BENEATH), "E18");
	EXPECT_EQ(walk("to_b/f", LK_IN_ROOT), "E18");
	EXPECT_EQ(walk("b/f", LK_BENEATH), "/a/b/f");
	path rootp = {top, root};
	fs_set_pwd(&init_fs, &rootp);

	// A name that no longer leads to the object: the jump still does.
	dentry* b_moved = add_child(root, "b_moved", 0);
	ASSERT_TRUE(b_moved);
	inode_lock(d_inode(root));
	inode_lock(d_inode(a));
	d_move(b, b_moved);
	inode_unlock(d_inode(a));
	inode_unlock(d_inode(root));
	dput(b_moved);
	EXPECT_EQ(walk("/a/to_b/f", 0), "/b_moved/f");
	EXPECT_EQ(walk("/a/b/f", 0), "E2");

	// Nothing leaks into the next walk: the task has no walk in progress.
	EXPECT_EQ(get_current()->walk_in_progress, nullptr);
}

// The "pts" entry beside a node: whatever is mounted on it, or ENOENT
// (no such entry, or a parent outside the node's mount).
TEST_F(Walk, PtsSiblingCrossesTheMountBesideTheNode)
{
	dentry* dev = add_child(top->mv_root, "dev", S_IFDIR | 0755);
	dentry* ptmx = add_child(dev, "ptmx", S_IFCHR | 0666);
	dentry* pts = add_child(dev, "pts", S_IFDIR | 0755);
	ASSERT_TRUE(dev && ptmx && pts);
	mount_view* inst = new_mount();
	path at = {mntget(top), dentry_get(pts)};
	mount_site* site = mount_lock_site(&at, false);
	ASSERT_FALSE(IS_ERR(site));
	ASSERT_EQ(mount_add(real_mount(inst), site, &at, 0), 0);
	mount_unlock_site(site);
	path_put(&at);

	path p = {mntget(top), dentry_get(ptmx)};
	ASSERT_EQ(path_pts_sibling(&p), 0);
	EXPECT_EQ(p.p_mount, inst);
	EXPECT_EQ(p.p_dentry, inst->mv_root);
	path_put(&p);

	// Beside /a/b/f there is no "pts".
	path_name* pn = getname_kernel("/a/b/f");
	ASSERT_EQ(walk_lookup_name(AT_FDCWD, pn, 0, &p, nullptr), 0);
	putname(pn);
	EXPECT_EQ(path_pts_sibling(&p), -ENOENT);
	path_put(&p);

	// The node bound on its own: its parent is outside the mount.
	path node = {top, ptmx};
	mount_entry* single = mount_bind_copy(&node, false);
	ASSERT_FALSE(IS_ERR(single));
	p = {mntget(&single->me_view), dentry_get(ptmx)};
	EXPECT_EQ(path_pts_sibling(&p), -ENOENT);
	EXPECT_EQ(p.p_dentry, ptmx); // unchanged, still counted
	path_put(&p);
	mntput(&single->me_view);

	EXPECT_EQ(mount_do_umount(real_mount(inst), 0), 0);
	flush_delayed_mntput();
	dput(pts);
	dput(ptmx);
	dput(dev);
}

// Lock-free walks racing a directory that moves back and forth between two
// parents: every walk either finds the one file under it or fails to find
// it (ENOENT); never another entry, never freed memory (ASan).
TEST_F(Walk, ConcurrentMovesNeverGiveAWrongResult)
{
	dentry* root = top->mv_root;
	dentry* s1 = add_child(root, "s1", S_IFDIR | 0755);
	dentry* s2 = add_child(root, "s2", S_IFDIR | 0755);
	dentry* x = add_child(s1, "x", S_IFDIR | 0755);
	dentry* f = add_child(x, "f", S_IFREG | 0644);
	ASSERT_TRUE(s1 && s2 && x && f);
	std::atomic<bool> stop{false};
	std::atomic<long> found{0}, missing{0}, wrong{0};

	auto walker = [&](const char* name) {
		while (!stop.load()) {
			path_name* pn = getname_kernel(name);
			path p;
			int err = walk_lookup_name(AT_FDCWD, pn, 0, &p, nullptr);
			putname(pn);
			if (!err) {
				(p.p_dentry == f ? found : wrong)++;
				path_put(&p);
			} else {
				(err == -ENOENT ? missing : wrong)++;
			}
		}
	};
	// The lock-free pass alone: the file, or a request to walk again.
	std::atomic<long> lockfree_found{0};
	auto lockfree_walker = [&](const char* name) {
		while (!stop.load()) {
			path_name* pn = getname_kernel(name);
			path p;
			int err = walk_lookup_lockfree(AT_FDCWD, pn, 0, &p, nullptr);
			putname(pn);
			if (!err) {
				(p.p_dentry == f ? lockfree_found : wrong)++;
				path_put(&p);
			} else if (err != -ECHILD) {
				wrong++;
			}
		}
	};
	std::vector<std::thread> walkers;
	walkers.emplace_back(lockfree_walker, "/s2/x/f");
	walkers.emplace_back(walker, "/s1/x/f");
	walkers.emplace_back(walker, "/s2/x/f");
	walkers.emplace_back(walker, "/s1/x/f");

	dentry* parents[2] = {s1, s2};
	// Moves go on until both kinds of walker have seen the file a number
	// of times (and at least a few thousand moves were made).
	for (long round = 0; round < 2000 || ((found < 100 || lockfree_found < 100) && round < 10000000); round++) {
		ASSERT_TRUE(move_under(x, parents[(round + 1) % 2], root, s1, s2));
		// A lock-free walk that sees any move starts again: on a busy
		// machine the walkers need a quiet moment now and then to finish.
		if (round % 32 == 31)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	stop = true;
	for (std::thread& t : walkers)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(found.load(), 0);
	EXPECT_GT(lockfree_found.load(), 0);
	dput(f);
	dput(x);
	dput(s2);
	dput(s1);
}

} // namespace

namespace {

// The answer of one walk: the place found, or the error.
struct walk_answer {
	int err;
	mount_view* mount;
	dentry* entry;
	bool operator==(const walk_answer& o) const { return err == o.err && mount == o.mount && entry == o.entry; }
};

walk_answer answer_of(int err, const path& p)
{
	return err ? walk_answer{err, nullptr, nullptr} : walk_answer{0, p.p_mount, p.p_dentry};
}

} // namespace

// Renames and mounts racing walks. A directory x moves between /s1 and
// /s2 while a second instance holding its own "f" is mounted on x and
// taken off again. Every walk of /s1/x/f or /s2/x/f must give the file
// under x, the mounted instance's file, or ENOENT; and a walk that no
// change overlapped must give exactly what a walk made with the changes
// held off gives.
TEST_F(Walk, RenamesAndMountsAgainstWalksMatchALockedRewalk)
{
	dentry* root = top->mv_root;
	dentry* s1 = add_child(root, "s1", S_IFDIR | 0755);
	dentry* s2 = add_child(root, "s2", S_IFDIR | 0755);
	dentry* x = add_child(s1, "x", S_IFDIR | 0755);
	dentry* f = add_child(x, "f", S_IFREG | 0644);
	// One instance, shared by every mount of it.
	mount_view* cover = new_mount(&memfs_single_type);
	dentry* cover_f = add_child(cover->mv_root, "f", S_IFREG | 0644);
	ASSERT_TRUE(s1 && s2 && x && f && cover_f);

	// Changes run with `changes` held exclusively and `generation` odd.
	std::shared_mutex changes;
	std::atomic<unsigned long> generation{0};
	std::atomic<bool> stop{false};
	std::atomic<long> wrong{0}, checked{0}, found{0}, found_cover{0};

	auto walker = [&](const char* name, bool lockfree_only) {
		while (!stop.load()) {
			unsigned long before = generation.load();
			path_name* pn = getname_kernel(name);
			path p;
			int err = lockfree_only ? walk_lookup_lockfree(AT_FDCWD, pn, 0, &p, nullptr)
						: walk_lookup_name(AT_FDCWD, pn, 0, &p, nullptr);
			if (lockfree_only && err == -ECHILD) {
				putname(pn);
				continue;
			}
			walk_answer got = answer_of(err, p);
			bool plain = !err && got.entry == f && got.mount == top;
			bool covered = !err && got.entry == cover_f && got.mount->mv_sb == cover->mv_sb;
			if (!plain && !covered && err != -ENOENT)
				wrong++;
			found += plain;
			found_cover += covered;
			{
				std::shared_lock<std::shared_mutex> held(changes);
				if (!(before & 1) && generation.load() == before) {
					path again;
					int err2 = walk_lookup_name(AT_FDCWD, pn, 0, &again, nullptr);
					if (!(answer_of(err2, again) == got))
						wrong++;
					checked++;
					if (!err2)
						path_put(&again);
				}
			}
			putname(pn);
			if (!err)
				path_put(&p);
		}
	};
	std::vector<std::thread> walkers;
	walkers.emplace_back(walker, "/s1/x/f", true);
	walkers.emplace_back(walker, "/s2/x/f", true);
	walkers.emplace_back(walker, "/s1/x/f", false);
	walkers.emplace_back(walker, "/s2/x/f", false);

	dentry* parents[2] = {s1, s2};
	mount_entry* mounted = nullptr;
	long moves = 0;
	for (long round = 0; round < 2000 || ((checked < 200 || found < 50 || found_cover < 50) && round < 2000000);
	     round++) {
		std::unique_lock<std::shared_mutex> held(changes);
		generation++;
		if (round % 2 == 0) {
			ASSERT_TRUE(move_under(x, parents[++moves % 2], root, s1, s2));
		} else if (!mounted) {
			mounted = real_mount(new_mount(&memfs_single_type));
			path at = {mntget(top), dentry_get(x)};
			mount_site* site = mount_lock_site(&at, false);
			ASSERT_FALSE(IS_ERR(site));
			ASSERT_EQ(mount_add(mounted, site, &at, 0), 0);
			mount_unlock_site(site);
			path_put(&at);
		} else {
			ASSERT_EQ(mount_do_umount(mounted, 0x2), 0); // detached: walkers may hold it
			mounted = nullptr;
		}
		generation++;
		held.unlock();
		// Quiet moments let walks finish with nothing moving.
		if (round % 32 == 31)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	stop = true;
	for (std::thread& t : walkers)
		t.join();
	if (mounted) {
		EXPECT_EQ(mount_do_umount(mounted, 0x2), 0);
	}
	flush_delayed_mntput();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(checked.load(), 0);
	EXPECT_GT(found.load(), 0);
	EXPECT_GT(found_cover.load(), 0);
	dput(cover_f);
	mntput(cover);
	flush_delayed_mntput();
	dput(f);
	dput(x);
	dput(s2);
	dput(s1);
}
