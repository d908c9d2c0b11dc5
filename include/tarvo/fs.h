// The file layer's shared records and their operations tables: dentries,
// inodes, super blocks and file-system types, mounts and paths, open files,
// file-system contexts and mount parameters. docs/vfs.md describes their
// lock rules and lifetimes.
#pragma once

#include <tarvo/fs/hashed_name.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/super.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/fs_context.h>
#include <tarvo/fs/dir_iter.h>
