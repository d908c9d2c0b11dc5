// The newc unpacker (with the decoders of compressed archives inside it)
// on arbitrary archives, over an in-memory tree that records each entry's
// mode and size, so later members meet what earlier ones made.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tarvo/initramfs.h>

namespace tarvo {
struct unpack_file {
	std::string path;
};
} // namespace tarvo

namespace {

constexpr uint64_t SIZE_LIMIT = 64 << 20;

struct Entry {
	uint32_t mode;
	uint64_t size;
};

struct Tree {
	std::map<std::string, Entry> entries;
};

Tree& tree(void* ctx) { return *static_cast<Tree*>(ctx); }

int lstat_mode(void* ctx, const char* path, uint32_t* mode)
{
	auto it = tree(ctx).entries.find(path);
	if (it == tree(ctx).entries.end())
		return -ENOENT;
	*mode = it->second.mode;
	return 0;
}

int add(void* ctx, const char* path, uint32_t mode)
{
	return tree(ctx).entries.emplace(path, Entry{mode, 0}).second ? 0 : -EEXIST;
}

int make_dir(void* ctx, const char* path, uint32_t mode) { return add(ctx, path, 0040000 | (mode & 07777)); }
int make_node(void* ctx, const char* path, uint32_t mode, uint32_t, uint32_t) { return add(ctx, path, mode); }
int make_symlink(void* ctx, const char*, const char* path) { return add(ctx, path, 0120777); }

int make_link(void* ctx, const char* old_path, const char* new_path)
{
	auto it = tree(ctx).entries.find(old_path);
	if (it == tree(ctx).entries.end())
		return -ENOENT;
	Entry e = it->second;
	return tree(ctx).entries.emplace(new_path, e).second ? 0 : -EEXIST;
}

int remove(void* ctx, const char* path) { return tree(ctx).entries.erase(path) ? 0 : -ENOENT; }
int set_owner(void* ctx, const char* path, uint32_t, uint32_t) { return tree(ctx).entries.count(path) ? 0 : -ENOENT; }

int set_mode(void* ctx, const char* path, uint32_t mode)
{
	auto it = tree(ctx).entries.find(path);
	if (it == tree(ctx).entries.end())
		return -ENOENT;
	it->second.mode = (it->second.mode & ~07777u) | (mode & 07777);
	return 0;
}

tarvo::unpack_file* open_write(void* ctx, const char* path, bool truncate, uint32_t mode, int* err)
{
	auto& e = tree(ctx).entries[path];
	e.mode = 0100000 | (mode & 07777);
	if (truncate)
		e.size = 0;
	*err = 0;
	return new tarvo::unpack_file{path};
}

int set_size(void* ctx, tarvo::unpack_file* f, uint64_t size)
{
	if (size > SIZE_LIMIT)
		return -EFBIG;
	tree(ctx).entries[f->path].size = size;
	return 0;
}

long write_at(void* ctx, tarvo::unpack_file* f, const void*, size_t len, uint64_t pos)
{
	if (pos + len > SIZE_LIMIT)
		return -EFBIG;
	Entry& e = tree(ctx).entries[f->path];
	if (pos + len > e.size)
		e.size = pos + len;
	return long(len);
}

void close_file(void*, tarvo::unpack_file* f) { delete f; }

const tarvo::unpack_fs_ops memory_ops = {lstat_mode, make_dir,  make_node, make_symlink, make_link,
					 remove,     remove,    set_owner, set_mode,     open_write,
					 set_size,   write_at,  close_file};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Tree t;
	(void)tarvo::unpack_archive(data, size, memory_ops, &t);
	return 0;
}
