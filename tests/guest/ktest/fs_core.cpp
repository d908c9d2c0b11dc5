// The file layer's object core in the image: the initial namespace's root
// is a ramfs; a fresh ramfs mount gets a small tree built through its
// directory operations, a file written and read back through the page
// cache, a second ramfs mounted on one of its directories and unmounted.
#include <tarvo/cdev.h>
#include <tarvo/err.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/fsconfig.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/pagemap.h>
#include <tarvo/slab.h>
#include <tarvo/util.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace tarvo {

extern file_system_type ramfs_fs_type;

namespace {

// A child of parent named `name`, made with the directory's own operation.
dentry* make_child(dentry* parent, const char* name, umode_t mode)
{
	dentry* d = d_alloc_name(parent, name);
	if (!d)
		return nullptr;
	inode* dir = parent->d_node;
	inode_lock(dir);
	int err = S_ISDIR(mode) ? dir->ops->mkdir(nullptr, dir, d, mode)
				: dir->ops->create(nullptr, dir, d, mode, true);
	if (!err)
		d_rehash(d);
	inode_unlock(dir);
	if (err) {
		dput(d);
		return nullptr;
	}
	return d;
}

dentry* lookup(dentry* parent, const char* name)
{
	hashed_name q;
	q.chars = name;
	q.hash_length = hashlen_string(parent, name);
	return d_lookup(parent, &q);
}

} // namespace

KTEST(fs_core_root)
{
	KEXPECT(init_mount_ns != nullptr);
	mount_entry* root = init_mount_ns->mns_root;
	KEXPECT(root && !strcmp(root->me_view.mv_sb->fs_type->name, "ramfs"));
	KEXPECT(root->me_view.mv_flags & MNT_LOCKED);
	KEXPECT(root->me_devname && !strcmp(root->me_devname, "rootfs"));
	KEXPECT(d_is_dir(root->me_view.mv_root));
	KEXPECT(get_fs_type("ramfs") == &ramfs_fs_type);
	KEXPECT(get_fs_type("ramfs.sub") == nullptr);
	char text[256];
	filesystems_text(text, sizeof(text));
	KEXPECT(strstr(text, "nodev\tramfs\n") != nullptr);
}

// Attaches a fresh mount on `dir` of `parent`; the creation reference
// becomes the tree's own.
bool attach(mount_view* parent, dentry* dir, mount_view* m)
{
	path at = { mntget(parent), dentry_get(dir) };
	mount_site* site = mount_lock_site(&at, false);
	bool ok = !IS_ERR(site);
	if (ok) {
		ok = mount_add(real_mount(m), site, &at, 0) == 0;
		mount_unlock_site(site);
	}
	path_put(&at);
	return ok;
}

void remove_dir(dentry* parent, dentry* d)
{
	inode* dir = parent->d_node;
	inode_lock(dir);
	KEXPECT(dir->ops->rmdir(dir, d) == 0);
	inode_unlock(dir);
	d_delete(d);
	dput(d);
}

KTEST(fs_core_ramfs_tree)
{
	// A directory of the root file system to mount the test ramfs on.
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	dentry* spot = make_child(rootmnt->mv_root, "fs_core_test", S_IFDIR | 0755);
	KEXPECT(spot != nullptr);
	mount_view* mnt = vfs_kern_mount(&ramfs_fs_type, 0, "test", nullptr);
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt) || !spot)
		return;
	KEXPECT(attach(rootmnt, spot, mnt));
	KEXPECT(mount_is_mounted(mnt));
	path at_spot = { rootmnt, spot };
	KEXPECT(path_is_mountpoint(&at_spot));

	dentry* root = mnt->mv_root;
	inode* rdir = root->d_node;
	KEXPECT(rdir->nlink == 2);
	KEXPECT((rdir->mode & 07777) == 0755);

	dentry* etc = make_child(root, "etc", S_IFDIR | 0755);
	dentry* bin = make_child(root, "bin", S_IFDIR | 0755);
	KEXPECT(etc && bin);
	if (!etc || !bin)
		return;
	KEXPECT(rdir->nlink == 4);
	KEXPECT(etc->d_node->nlink == 2);
	dentry* passwd = make_child(etc, "passwd", S_IFREG | 0644);
	KEXPECT(passwd && d_is_reg(passwd));
	if (!passwd)
		return;

	// Found again through the cache, by (parent, name).
	dentry* again = lookup(etc, "passwd");
	KEXPECT(again == passwd);
	dput(again);
	KEXPECT(lookup(root, "passwd") == nullptr);

	// Write through the page cache's operations and read it back.
	inode* i = passwd->d_node;
	const char line[] = "root:x:0:0::/:/bin/sh\n";
	folio* f = nullptr;
	void* fsdata = nullptr;
	KEXPECT(i->data.ops->write_begin(nullptr, &i->data, 0, sizeof(line) - 1, &f, &fsdata) == 0);
	memcpy(folio_address(f), line, sizeof(line) - 1);
	KEXPECT(i->data.ops->write_end(nullptr, &i->data, 0, sizeof(line) - 1, sizeof(line) - 1, f, fsdata) ==
		int(sizeof(line) - 1));
	KEXPECT(i_size_read(i) == s64(sizeof(line) - 1));
	folio* back = filemap_get_folio(&i->data, 0);
	KEXPECT(!IS_ERR_OR_NULL(back));
	if (!IS_ERR_OR_NULL(back)) {
		KEXPECT(memcmp(folio_address(back), line, sizeof(line) - 1) == 0);
		folio_put(back);
	}

	// A second ramfs on bin: found by the walk's lookup, then unmounted.
	mount_view* sub = vfs_kern_mount(&ramfs_fs_type, 0, "sub", nullptr);
	KEXPECT(!IS_ERR(sub));
	if (!IS_ERR(sub)) {
		KEXPECT(attach(mnt, bin, sub));
		path at_bin = { mnt, bin };
		KEXPECT(d_mountpoint(bin));
		mount_view* found = mount_lookup_child_counted(&at_bin);
		KEXPECT(found == sub);
		// Busy beyond the tree's own reference and the caller's.
		mount_view* extra = mntget(found);
		KEXPECT(mount_do_umount(real_mount(sub), 0) == -EBUSY);
		mntput(extra);
		KEXPECT(mount_do_umount(real_mount(sub), 0) == 0);
		mntput(found);
		KEXPECT(!d_mountpoint(bin));
		KEXPECT(mount_lookup_child(mnt, bin) == nullptr);
	}

	// Removing entries: rmdir refuses a directory with children.
	inode_lock(rdir);
	KEXPECT(rdir->ops->rmdir(rdir, etc) == -ENOTEMPTY);
	inode_unlock(rdir);
	inode_lock(etc->d_node);
	KEXPECT(etc->d_node->ops->unlink(etc->d_node, passwd) == 0);
	inode_unlock(etc->d_node);
	d_delete(passwd);
	dput(passwd);
	remove_dir(root, etc);
	KEXPECT(rdir->nlink == 3);
	remove_dir(root, bin);

	// The namespace root may not be unmounted; the test mount may.
	KEXPECT(mount_do_umount(init_mount_ns->mns_root, 0) == -EINVAL);
	KEXPECT(mount_do_umount(real_mount(mnt), 0) == 0);
	KEXPECT(!d_mountpoint(spot));
	remove_dir(rootmnt->mv_root, spot);
	flush_delayed_mntput();
}

// Device nodes made in ramfs open through the device registry; block
// devices and FIFOs keep the no-open operations until their layers exist.
KTEST(fs_core_special_nodes)
{
	mount_view* mnt = vfs_kern_mount(&ramfs_fs_type, 0, "nodes", nullptr);
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	dentry* root = mnt->mv_root;
	inode* dir = root->d_node;
	struct node_case {
		const char* name;
		umode_t mode;
		dev_t dev;
	};
	const node_case cases[] = {
		{ "console", S_IFCHR | 0600, MKDEV(5, 1) },
		{ "sda", S_IFBLK | 0660, MKDEV(8, 0) },
	};
	for (const node_case& c : cases) {
		dentry* d = d_alloc_name(root, c.name);
		inode_lock(dir);
		KEXPECT(dir->ops->mknod(nullptr, dir, d, c.mode, c.dev) == 0);
		d_rehash(d);
		inode_unlock(dir);
		inode* i = d->d_node;
		KEXPECT(i && i->rdev == c.dev && i->mode == c.mode);
		if (S_ISCHR(c.mode))
			KEXPECT(i->fops == &def_chr_fops);
		else
			KEXPECT(i->fops == &no_open_fops);
		dput(d);
	}
	mntput(mnt);
	flush_delayed_mntput();
}

namespace {

int config_string(fs_context* fc, const char* key, const char* value)
{
	fs_param_record p{};
	p.key = key;
	p.kind = fs_value_is_string;
	p.string = kstrdup(value, GFP_KERNEL);
	p.size = strlen(value);
	int ret = fsconfig_locked(fc, FSCONFIG_SET_STRING, &p);
	kfree(p.string); // null when the parser took it
	return ret;
}

int config_cmd(fs_context* fc, unsigned int cmd, const char* flag = nullptr)
{
	fs_param_record p{};
	p.key = flag;
	p.kind = fs_value_is_flag;
	return fsconfig_locked(fc, cmd, &p);
}

} // namespace

// A ramfs made through a context descriptor: parameters, creation once,
// refusal afterwards, the message log, and the anonymous file behind it.
KTEST(fs_core_fsconfig)
{
	task_files* own = files_alloc();
	task_files* saved = current_files_replace(own);
	KEXPECT(fsopen_kernel("nosuchfs", 0) == -ENODEV);
	KEXPECT(fsopen_kernel("ramfs", 0x2) == -EINVAL);
	int fd = fsopen_kernel("ramfs", 0);
	KEXPECT(fd >= 0);
	file* f = fd >= 0 ? fget(unsigned(fd)) : nullptr;
	fs_context* fc = fscontext_of(f);
	KEXPECT(fc != nullptr);
	if (fc) {
		KEXPECT(!strcmp(f->f_location.p_dentry->d_qname.chars, "[fscontext]"));
		KEXPECT(config_string(fc, "source", "made") == 0);
		KEXPECT(config_string(fc, "source", "again") == -EINVAL);
		bool owned;
		int err;
		char* msg = context_log_take(fc->log.log, 100, &owned, &err);
		KEXPECT(msg && !strcmp(msg, "e ramfs: Multiple sources\n"));
		if (msg && owned)
			kfree(msg);
		KEXPECT(config_cmd(fc, FSCONFIG_SET_FLAG, "ro") == 0);
		KEXPECT(config_string(fc, "mode", "101777") == 0);
		KEXPECT(config_string(fc, "size", "10m") == 0); // ignored by ramfs
		KEXPECT(config_cmd(fc, FSCONFIG_CMD_CREATE) == 0);
		KEXPECT(fc->phase == FS_CONTEXT_AWAITING_MOUNT);
		KEXPECT(fc->root && (fc->root->d_super->flags & SB_RDONLY));
		KEXPECT(fc->root && (fc->root->d_node->mode & 07777) == 01777);
		KEXPECT(config_cmd(fc, FSCONFIG_CMD_CREATE) == -EBUSY);
		KEXPECT(config_cmd(fc, FSCONFIG_SET_FLAG, "rw") == -EBUSY);
	}
	if (f)
		fput(f);
	if (fd >= 0)
		KEXPECT(close_fd(unsigned(fd)) == 0);
	current_files_replace(saved);
	files_put(own);
	flush_delayed_fput();
	flush_delayed_mntput();
}

} // namespace tarvo
