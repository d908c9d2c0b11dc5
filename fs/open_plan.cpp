// Turning the open family's flags into an open plan: every flag checked
// once, here, before any name is copied or any descriptor reserved.
#include <tarvo/errno.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>

namespace tarvo {

namespace {

constexpr u32 S_IFREG_BITS = 0x8000;

// openat2's resolve bits, one for one onto the walk's restrictions.
[[nodiscard]] u32 lookup_flags_of_resolve(u64 resolve)
{
	u32 flags = 0;
	if (resolve & RESOLVE_NO_XDEV)
		flags |= LK_NO_XDEV;
	if (resolve & RESOLVE_NO_MAGICLINKS)
		flags |= LK_NO_MAGICLINKS;
	if (resolve & RESOLVE_NO_SYMLINKS)
		flags |= LK_NO_SYMLINKS;
	if (resolve & RESOLVE_BENEATH)
		flags |= LK_BENEATH;
	if (resolve & RESOLVE_IN_ROOT)
		flags |= LK_IN_ROOT;
	if (resolve & RESOLVE_CACHED)
		flags |= LK_CACHED;
	return flags;
}

[[nodiscard]] int access_of_mode(u64 flags)
{
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return MAY_READ;
	case O_WRONLY:
		return MAY_WRITE;
	default:
		return MAY_READ | MAY_WRITE;
	}
}

} // namespace

open_request open_request_from_flags(u32 flags, u32 mode)
{
	if (flags & OPEN_PATH)
		return {flags & OPEN_PATH_FLAGS, 0, 0};
	bool creates = flags & (O_CREAT | OPEN_TMPFILE_BIT);
	return {flags & OPEN_VALID_FLAGS, creates ? (mode & 0xfff) : 0, 0};
}

int open_plan_build(const open_request* req, open_plan* plan)
{
	u64 flags = req->flags;
	if (flags & ~static_cast<u64>(OPEN_VALID_FLAGS | OPEN_NONOTIFY))
		return -EINVAL;
	flags &= ~static_cast<u64>(OPEN_NONOTIFY | O_CLOEXEC);

	if (req->resolve & ~RESOLVE_ALL)
		return -EINVAL;
	if ((req->resolve & RESOLVE_BENEATH) && (req->resolve & RESOLVE_IN_ROOT))
		return -EINVAL;

	if (flags & (O_CREAT | OPEN_TMPFILE_BIT)) {
		if (req->mode & ~static_cast<u64>(0xfff))
			return -EINVAL;
		plan->op_mode = static_cast<u16>(req->mode | S_IFREG_BITS);
		if ((flags & O_CREAT) && (flags & O_DIRECTORY))
			return -EINVAL;
		if (flags & OPEN_TMPFILE_BIT) {
			if (!(flags & O_DIRECTORY))
				return -EINVAL;
			if ((flags & O_ACCMODE) == O_RDONLY)
				return -EINVAL;
		}
	} else {
		if (req->mode)
			return -EINVAL;
		plan->op_mode = 0;
	}

	int access = access_of_mode(flags);
	if (flags & OPEN_PATH) {
		if (flags & ~static_cast<u64>(OPEN_PATH_FLAGS))
			return -EINVAL;
		access = 0;
	} else if (flags & OPEN_SYNC_BIT) {
		flags |= O_DSYNC;
	}

	plan->op_flags = static_cast<s32>(flags);
	if (flags & O_TRUNC)
		access |= MAY_WRITE;
	if (flags & O_APPEND)
		access |= MAY_APPEND;
	plan->op_access = access;

	u32 intent = (flags & OPEN_PATH) ? 0 : LK_OPEN;
	bool exclusive_create = (flags & O_CREAT) && (flags & O_EXCL);
	if (flags & O_CREAT)
		intent |= LK_CREATE;
	if (exclusive_create)
		intent |= LK_EXCL;
	plan->op_intent = static_cast<s32>(intent);

	u32 lookup = 0;
	if (flags & O_DIRECTORY)
		lookup |= LK_DIRECTORY;
	if (!(flags & O_NOFOLLOW) && !exclusive_create)
		lookup |= LK_FOLLOW;
	lookup |= lookup_flags_of_resolve(req->resolve);
	if ((lookup & LK_CACHED) && (flags & (O_TRUNC | O_CREAT | OPEN_TMPFILE_BIT)))
		return -EAGAIN;
	plan->op_lookup = static_cast<s32>(lookup);
	return 0;
}

} // namespace tarvo
