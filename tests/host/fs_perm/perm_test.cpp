// Permission checks as tables: which mode bits apply to whom, the
// capability overrides, read-only and immutable inodes, the sticky rules
// and the "protected_*" settings; and the two fixed ID maps.
#include <gtest/gtest.h>

#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>

#include "../../../fs/namei_internal.h"
#include "perm_seams.h"

using namespace tarvo;
using fs_perm_host::set_caller;

namespace {

constexpr u64 CAPS_NONE = 0;
constexpr u64 OVERRIDE = 1ULL << CAP_DAC_OVERRIDE;
constexpr u64 READ_SEARCH = 1ULL << CAP_DAC_READ_SEARCH;
constexpr u64 FOWNER = 1ULL << CAP_FOWNER;

struct inode_under_test {
	vfs_superblock sb = {};
	inode ino = {};
	explicit inode_under_test(umode_t mode, u32 uid = 1000, u32 gid = 1000)
	{
		ino.mode = mode;
		ino.uid = uid;
		ino.gid = gid;
		ino.sb = &sb;
		ino.ops = &empty_ops;
		spin_lock_init(&ino.lock);
	}
	static const inode_operations empty_ops;
};
const inode_operations inode_under_test::empty_ops = {};

struct perm_case {
	const char* what;
	umode_t mode;
	u32 caller_uid, caller_gid;
	u64 caps;
	int mask;
	int result;
};

TEST(Permission, ModeBitsAndOverrides)
{
	// The inode is owned by 1000:1000.
	const perm_case cases[] = {
		{"owner reads 0400", S_IFREG | 0400, 1000, 1, CAPS_NONE, MAY_READ, 0},
		{"owner refused where only others may read", S_IFREG | 0044, 1000, 1000, CAPS_NONE, MAY_READ, -EACCES},
		{"group member reads 0040", S_IFREG | 0040, 2000, 1000, CAPS_NONE, MAY_READ, 0},
		{"group member refused where only others may", S_IFREG | 0004, 2000, 1000, CAPS_NONE, MAY_READ, -EACCES},
		{"other reads 0004", S_IFREG | 0004, 2000, 2000, CAPS_NONE, MAY_READ, 0},
		{"other writes 0004", S_IFREG | 0004, 2000, 2000, CAPS_NONE, MAY_WRITE, -EACCES},
		{"other runs 0755", S_IFREG | 0755, 2000, 2000, CAPS_NONE, MAY_EXEC | MAY_READ, 0},
		{"override reads and writes mode 0", S_IFREG, 2000, 2000, OVERRIDE, MAY_READ | MAY_WRITE, 0},
		{"override cannot run without an execute bit", S_IFREG | 0644, 2000, 2000, OVERRIDE, MAY_EXEC, -EACCES},
		{"override runs with any execute bit", S_IFREG | 0100, 2000, 2000, OVERRIDE, MAY_EXEC, 0},
		{"read-search reads a file", S_IFREG, 2000, 2000, READ_SEARCH, MAY_READ, 0},
		{"read-search does not write a file", S_IFREG, 2000, 2000, READ_SEARCH, MAY_WRITE, -EACCES},
		{"read-search searches a directory", S_IFDIR, 2000, 2000, READ_SEARCH, MAY_EXEC | MAY_READ, 0},
		{"read-search does not write a directory", S_IFDIR, 2000, 2000, READ_SEARCH, MAY_WRITE | MAY_EXEC,
		 -EACCES},
		{"override searches mode-0 directory", S_IFDIR, 2000, 2000, OVERRIDE, MAY_EXEC, 0},
		{"override writes a directory", S_IFDIR, 2000, 2000, OVERRIDE, MAY_WRITE | MAY_EXEC, 0},
		{"no bits, no capability", S_IFDIR, 2000, 2000, CAPS_NONE, MAY_EXEC, -EACCES},
	};
	for (const perm_case& c : cases) {
		inode_under_test t(c.mode);
		set_caller(c.caller_uid, c.caller_gid, c.caps);
		EXPECT_EQ(inode_permission(&nop_mnt_idmap, &t.ino, c.mask), c.result) << c.what;
	}
}

TEST(Permission, FileSystemIndependentRules)
{
	set_caller(0, 0, CAP_FULL_SET);
	struct rule_case {
		const char* what;
		umode_t mode;
		u64 sb_flags;
		u32 inode_flags;
		mount_idmap* idmap;
		int mask;
		int result;
	} cases[] = {
		{"write on a read-only file system", S_IFREG | 0666, SB_RDONLY, 0, &nop_mnt_idmap, MAY_WRITE, -EROFS},
		{"directory on a read-only file system", S_IFDIR | 0777, SB_RDONLY, 0, &nop_mnt_idmap, MAY_WRITE, -EROFS},
		{"device node on a read-only file system", S_IFCHR | 0666, SB_RDONLY, 0, &nop_mnt_idmap, MAY_WRITE, 0},
		{"read on a read-only file system", S_IFREG | 0666, SB_RDONLY, 0, &nop_mnt_idmap, MAY_READ, 0},
		{"write to an immutable file", S_IFREG | 0666, 0, S_IMMUTABLE, &nop_mnt_idmap, MAY_WRITE, -EPERM},
		{"write through an unmapping ID map", S_IFREG | 0666, 0, 0, &invalid_mnt_idmap, MAY_WRITE, -EACCES},
	};
	for (const rule_case& c : cases) {
		inode_under_test t(c.mode);
		t.sb.flags = c.sb_flags;
		t.ino.flags = c.inode_flags;
		EXPECT_EQ(inode_permission(c.idmap, &t.ino, c.mask), c.result) << c.what;
	}
}

int answer_of_own_check;
int own_check(mount_idmap*, inode*, int) { return answer_of_own_check; }

TEST(Permission, FileSystemsOwnCheckDecides)
{
	static const inode_operations ops = {.permission = own_check};
	inode_under_test t(S_IFREG | 0777);
	t.ino.ops = &ops;
	set_caller(1000, 1000, CAPS_NONE);
	answer_of_own_check = -EACCES;
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, &t.ino, MAY_READ), -EACCES);
	answer_of_own_check = 0;
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, &t.ino, MAY_READ), 0);
	// Without one, the mode bits decide and the answer is remembered.
	t.ino.ops = &inode_under_test::empty_ops;
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, &t.ino, MAY_READ), 0);
	EXPECT_TRUE(t.ino.op_flags & IOP_FASTPERM);
}

TEST(Permission, StickyDirectories)
{
	inode_under_test dir(S_IFDIR | 01777, 500, 500);
	inode_under_test victim(S_IFREG | 0644, 600, 600);
	set_caller(600, 600, CAPS_NONE);
	EXPECT_FALSE(check_sticky(&nop_mnt_idmap, &dir.ino, &victim.ino)); // the file's owner
	set_caller(500, 500, CAPS_NONE);
	EXPECT_FALSE(check_sticky(&nop_mnt_idmap, &dir.ino, &victim.ino)); // the directory's owner
	set_caller(700, 700, CAPS_NONE);
	EXPECT_TRUE(check_sticky(&nop_mnt_idmap, &dir.ino, &victim.ino));
	set_caller(700, 700, FOWNER);
	EXPECT_FALSE(check_sticky(&nop_mnt_idmap, &dir.ino, &victim.ino));
	dir.ino.mode = S_IFDIR | 0777; // not sticky
	set_caller(700, 700, CAPS_NONE);
	EXPECT_FALSE(check_sticky(&nop_mnt_idmap, &dir.ino, &victim.ino));
}

struct walk_under_test {
	mount_view mount = {};
	walk_state ws = {};
	walk_under_test(umode_t dir_mode, u32 dir_owner)
	{
		mount.mv_idmap = &nop_mnt_idmap;
		ws.ws_path.p_mount = &mount;
		ws.ws_dir_mode = dir_mode;
		ws.ws_dir_owner = dir_owner;
	}
};

TEST(Permission, ProtectedRegularFilesAndFifos)
{
	struct protect_case {
		const char* what;
		umode_t file_mode;
		umode_t dir_mode;
		int regular, fifos;
		int result;
	} cases[] = {
		{"off", S_IFREG | 0644, S_IFDIR | 01777, 0, 0, 0},
		{"world-writable sticky, level 1", S_IFREG | 0644, S_IFDIR | 01777, 1, 0, -EACCES},
		{"group-writable sticky, level 1", S_IFREG | 0644, S_IFDIR | 01770, 1, 0, 0},
		{"group-writable sticky, level 2", S_IFREG | 0644, S_IFDIR | 01770, 2, 0, -EACCES},
		{"not sticky", S_IFREG | 0644, S_IFDIR | 0777, 2, 2, 0},
		{"fifo, fifo protection off", S_IFIFO | 0644, S_IFDIR | 01777, 2, 0, 0},
		{"fifo, level 1", S_IFIFO | 0644, S_IFDIR | 01777, 0, 1, -EACCES},
		{"fifo in group-writable, level 2", S_IFIFO | 0644, S_IFDIR | 01770, 0, 2, -EACCES},
		{"directory entries are not protected by level", S_IFCHR | 0644, S_IFDIR | 01770, 2, 2, 0},
	};
	for (const protect_case& c : cases) {
		sysctl_protected_regular = c.regular;
		sysctl_protected_fifos = c.fifos;
		walk_under_test w(c.dir_mode, 500);
		inode_under_test file(c.file_mode, 600, 600); // owned by neither the caller nor the directory's owner
		set_caller(700, 700, CAPS_NONE);
		EXPECT_EQ(sticky_create_check(&nop_mnt_idmap, &w.ws, &file.ino), c.result) << c.what;
		// The file's owner, or the directory's owner owning the file, may.
		set_caller(600, 600, CAPS_NONE);
		EXPECT_EQ(sticky_create_check(&nop_mnt_idmap, &w.ws, &file.ino), 0) << c.what;
		file.ino.uid = 500;
		set_caller(700, 700, CAPS_NONE);
		EXPECT_EQ(sticky_create_check(&nop_mnt_idmap, &w.ws, &file.ino), 0) << c.what;
	}
	sysctl_protected_regular = sysctl_protected_fifos = 0;
}

TEST(Permission, ProtectedSymlinks)
{
	inode_under_test link(S_IFLNK | 0777, 600, 600);
	set_caller(700, 700, CAPS_NONE);
	walk_under_test sticky(S_IFDIR | 01777, 500);
	walk_under_test plain(S_IFDIR | 0777, 500);
	sysctl_protected_symlinks = 0;
	EXPECT_EQ(walk_may_follow_link(&sticky.ws, &link.ino), 0);
	sysctl_protected_symlinks = 1;
	EXPECT_EQ(walk_may_follow_link(&sticky.ws, &link.ino), -EACCES);
	EXPECT_EQ(walk_may_follow_link(&plain.ws, &link.ino), 0);
	sticky.ws.ws_flags = LK_LOCKFREE;
	EXPECT_EQ(walk_may_follow_link(&sticky.ws, &link.ino), -ECHILD); // decided again with references
	sticky.ws.ws_flags = 0;
	set_caller(600, 600, CAPS_NONE); // the link's owner
	EXPECT_EQ(walk_may_follow_link(&sticky.ws, &link.ino), 0);
	link.ino.uid = 500; // owned by the directory's owner
	set_caller(700, 700, CAPS_NONE);
	EXPECT_EQ(walk_may_follow_link(&sticky.ws, &link.ino), 0);
	sysctl_protected_symlinks = 0;
}

TEST(Permission, ProtectedHardlinks)
{
	mount_view mount = {};
	mount.mv_idmap = &nop_mnt_idmap;
	inode_under_test setuid_file(S_IFREG | 04755, 600, 600);
	dentry d = {};
	d.d_node = &setuid_file.ino;
	path source = {&mount, &d};
	set_caller(700, 700, CAPS_NONE);
	sysctl_protected_hardlinks = 0;
	EXPECT_EQ(may_link_source(&nop_mnt_idmap, &source), 0);
	sysctl_protected_hardlinks = 1;
	EXPECT_EQ(may_link_source(&nop_mnt_idmap, &source), -EPERM);
	setuid_file.ino.mode = S_IFREG | 0666; // a safe source: readable and writable
	EXPECT_EQ(may_link_source(&nop_mnt_idmap, &source), 0);
	setuid_file.ino.mode = S_IFREG | 02676; // set-group-id and group-executable
	EXPECT_EQ(may_link_source(&nop_mnt_idmap, &source), -EPERM);
	set_caller(600, 600, CAPS_NONE); // the owner may
	EXPECT_EQ(may_link_source(&nop_mnt_idmap, &source), 0);
	EXPECT_EQ(may_link_source(&invalid_mnt_idmap, &source), -EOVERFLOW);
	sysctl_protected_hardlinks = 0;
}

TEST(IdMaps, FixedMaps)
{
	EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, nullptr, 1000), 1000u);
	EXPECT_EQ(make_vfsuid(&invalid_mnt_idmap, nullptr, 1000), INVALID_VFSID);
	EXPECT_EQ(from_vfsgid(&invalid_mnt_idmap, nullptr, 0), INVALID_VFSID);
	EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
	mnt_idmap_put(&nop_mnt_idmap); // never counted, never freed
	mnt_idmap_put(&invalid_mnt_idmap);
	EXPECT_EQ(nop_mnt_idmap.count, 0);
}

TEST(IdMaps, CreatedMapsCopyTheirExtents)
{
	id_map none = {};
	id_map one = {};
	one.nr_extents = 1;
	one.extent[0] = {0, 0, 65536};
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(&none, &one)), -EINVAL);
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(&one, &none)), -EINVAL);

	idmap_extent forward[6], reverse[6];
	for (u32 i = 0; i < 6; i++)
		forward[i] = reverse[i] = {i * 100, i * 100, 100};
	id_map many = {};
	many.forward = forward;
	many.reverse = reverse;
	many.nr_extents = 6;
	mount_idmap* m = alloc_mnt_idmap(&many, &one);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_NE(m->user_ranges.forward, forward); // duplicated, not shared
	EXPECT_EQ(m->user_ranges.forward[5].first, 500u);
	EXPECT_EQ(make_vfsuid(m, nullptr, 1234), 1234u); // every created map is an identity
	EXPECT_EQ(mnt_idmap_get(m), m);
	mnt_idmap_put(m);
	mnt_idmap_put(m);
}

} // namespace
