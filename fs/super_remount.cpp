// Reconfiguring a mounted instance: the generic part of a remount (which
// flags may change, the read-only transition through the mount layer) around
// the file system's own reconfigure operation.
#include <tarvo/fs.h>

#include <tarvo/errno.h>
#include <tarvo/printk.h>

namespace tarvo {

namespace {

// Read-only, synchronous, mandatory locking, version counting, lazy time.
constexpr u64 SB_REMOUNTABLE = SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME;

} // namespace

int super_reconfigure(fs_context* fc)
{
	vfs_superblock* sb = fc->root->d_super;
	u64 mask = fc->changed_flags_mask;
	u64 wanted = fc->requested_flags;
	bool force = wanted & SB_FORCE;
	if (mask & ~SB_REMOUNTABLE)
		return -EINVAL;
	if (sb->freeze_state.frozen)
		return -EBUSY;
	bool to_ro = false, to_rw = false;
	if (mask & SB_RDONLY) {
		to_rw = !(wanted & SB_RDONLY) && (sb->flags & SB_RDONLY);
		to_ro = (wanted & SB_RDONLY) && !(sb->flags & SB_RDONLY);
	}
	shrink_dcache_sb(sb);
	if (to_ro && !force) {
		if (int err = sb_prepare_readonly_remount(sb))
			return err;
	} else if (to_ro || to_rw) {
		WRITE_ONCE(sb->ro_change_pending, 1);
	}
	if (fc->ops->reconfigure) {
		int err = fc->ops->reconfigure(fc);
		if (err && !force) {
			WRITE_ONCE(sb->ro_change_pending, 0);
			return err;
		}
		if (err)
			pr_warn("forced remount of a %s fs returned %i\n", sb->fs_type->name, err);
	}
	WRITE_ONCE(sb->flags, (sb->flags & ~mask) | (wanted & mask));
	smp_wmb(); // writers that see no pending change see the new flags
	WRITE_ONCE(sb->ro_change_pending, 0);
	return 0;
}

} // namespace tarvo
