// anon_inodefs: one internal mount and one shared inode, on which objects
// that have no name (file-system contexts, event counters...) become files.
#include <tarvo/fs/anon_inodes.h>

#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/init.h>
#include <tarvo/open.h>
#include <tarvo/panic.h>

namespace tarvo {

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

mount_view* anon_inode_mnt;
inode* anon_inode_inode;

char* anon_inodefs_dname(dentry* d, char* buffer, int length)
{
	return dynamic_dname(buffer, length, "anon_inode:%s", d->d_qname.chars);
}

const dentry_operations anon_inodefs_dentry_operations = { .dname = anon_inodefs_dname };

int anon_inodefs_init_fs_context(fs_context* fc)
{
	pseudo_fs_ctx* ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->pf_dentry_ops = &anon_inodefs_dentry_operations;
	return 0;
}

file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_context = anon_inodefs_init_fs_context,
	.kill_instance = kill_anon_super,
};

int anon_inode_init()
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mv_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);

} // namespace

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags)
{
	if (!anon_inode_inode)
		return static_cast<file*>(ERR_PTR(-ENODEV));
	ihold(anon_inode_inode);
	file* f = alloc_file_pseudo(anon_inode_inode, anon_inode_mnt, name,
				    static_cast<unsigned int>(flags) & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(f)) {
		iput(anon_inode_inode);
		return f;
	}
	f->f_data_mapping = anon_inode_inode->mapping;
	f->f_private = priv;
	return f;
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags)
{
	int fd = get_unused_fd_flags(static_cast<unsigned int>(flags) & O_CLOEXEC);
	if (fd < 0)
		return fd;
	file* f = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(f)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return static_cast<int>(PTR_ERR(f));
	}
	fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

} // namespace tarvo
