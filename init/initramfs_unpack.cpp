// The "newc" cpio unpacker: a state machine fed with the archive in
// pieces (the whole buffer, or the chunks a decoder produces), creating
// each member through the file operations it is given.
//
// Member layout: a 110-byte header of a 6-character magic and 13 fields
// of 8 hex digits, the NUL-terminated name padded so that header and name
// end 4-aligned, the data padded to 4. "TRAILER!!!" ends an archive; NUL
// padding and further archives (plain or compressed) may follow.
//
// Outside input is handled conservatively: a "070702" member's data
// checksum is verified; names with a ".." component, and names reached
// through a symbolic link created earlier, are refused, so an archive can
// only create entries below the root it fills.
// The file layer first: its context header names ENOPARAM itself.
#include <tarvo/fs.h>
#include <tarvo/decompress.h>
#include <tarvo/errno.h>
#include <tarvo/initramfs.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr size_t HEADER_SIZE = 110;
constexpr size_t NAME_MAX_LEN = 4096;
constexpr size_t NAME_AREA = NAME_MAX_LEN + 2;
constexpr unsigned LINK_BUCKETS = 32;

enum class step { read_header, gather, header_ready, skip, name_ready, copy_data, link_ready, padding };

struct link_entry {
	link_entry* next;
	u32 ino, minor, major;
	u32 mode;
	char name[NAME_AREA];
};

struct unpack_state {
	const unpack_fs_ops* ops;
	void* ctx;
	u8 hdr_area[HEADER_SIZE];
	char name_area[NAME_AREA];
	char link_area[NAME_MAX_LEN + NAME_AREA + 1];

	const u8* in_ptr;
	size_t in_left;
	u64 arch_pos;
	u64 member_end;

	u32 ino, mode, uid, gid, nlink, body_len, major, minor, rmajor, rminor, name_len, check;
	bool has_checksum;

	step cur;
	step after;
	u8* gather_dst;
	size_t gather_left;
	step gather_next;

	unpack_file* out_file;
	u64 wpos;
	u32 csum;

	const char* first_error;
	char msg_buf[64];
	link_entry* links[LINK_BUCKETS];
};

void unpack_error(unpack_state& st, const char* msg)
{
	if (!st.first_error)
		st.first_error = msg;
}

void eat(unpack_state& st, size_t n)
{
	st.in_ptr += n;
	st.in_left -= n;
	st.arch_pos += n;
}

size_t name_area_len(u32 name_len) { return ((name_len + 1) & ~3u) + 2; }

bool is_type(u32 mode, u32 type) { return (mode & S_IFMT) == type; }

// Hard links: remembered by (device major, minor, inode number) while
// their archive lasts. The bucket sum wraps as an unsigned 32-bit number.
unsigned link_bucket(u32 major, u32 minor, u32 ino)
{
	u32 h = ino + minor + (major << 3);
	h += h >> 5;
	return h & (LINK_BUCKETS - 1);
}

void free_links(unpack_state& st)
{
	for (link_entry*& head : st.links) {
		while (head) {
			link_entry* next = head->next;
			kfree(head);
			head = next;
		}
	}
}

// Removes what is at path when it is of another type than `mode` (any
// type when mode is 0).
void clean_path(unpack_state& st, const char* path, u32 mode)
{
	u32 have;
	if (st.ops->lstat_mode(st.ctx, path, &have) < 0)
		return;
	if (mode && !((have ^ mode) & S_IFMT))
		return;
	if (is_type(have, S_IFDIR))
		st.ops->rmdir(st.ctx, path);
	else
		st.ops->unlink(st.ctx, path);
}

// 1: the member became a link to an earlier one; 0: a new file (now
// remembered when it has several links); -1: linking failed.
int hardlink_check(unpack_state& st, const char* name)
{
	if (st.nlink < 2)
		return 0;
	unsigned b = link_bucket(st.major, st.minor, st.ino);
	for (link_entry* e = st.links[b]; e; e = e->next) {
		if (e->ino != st.ino || e->minor != st.minor || e->major != st.major ||
		    ((e->mode ^ st.mode) & S_IFMT))
			continue;
		clean_path(st, name, 0);
		return st.ops->link(st.ctx, e->name, name) < 0 ? -1 : 1;
	}
	auto* e = static_cast<link_entry*>(kmalloc(sizeof(link_entry), GFP_KERNEL));
	if (!e)
		panic("can't allocate link hash entry");
	e->ino = st.ino;
	e->minor = st.minor;
	e->major = st.major;
	e->mode = st.mode;
	(void)strscpy(e->name, name, sizeof(e->name));
	e->next = st.links[b];
	st.links[b] = e;
	return 0;
}

// Strips leading slashes; refuses ".." components and paths whose
// directories are symbolic links (the walk would leave the root).
const char* safe_name(unpack_state& st, char* name)
{
	while (*name == '/')
		name++;
	if (!*name)
		return nullptr;
	for (char* p = name;;) {
		char* slash = strchr(p, '/');
		size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
		if (len == 2 && p[0] == '.' && p[1] == '.')
			return nullptr;
		if (!slash)
			return name;
		*slash = '\0';
		u32 mode;
		bool through_link = st.ops->lstat_mode(st.ctx, name, &mode) == 0 && is_type(mode, S_IFLNK);
		*slash = '/';
		if (through_link)
			return nullptr;
		p = slash + 1;
	}
}

const char* refuse_unsafe(unpack_state& st, char* name)
{
	const char* path = safe_name(st, name);
	if (!path)
		pr_err("initramfs: refusing member %s: outside the root\n", name);
	return path;
}

void gather(unpack_state& st, void* dst, size_t len, step next)
{
	st.gather_dst = static_cast<u8*>(dst);
	st.gather_left = len;
	st.gather_next = next;
	st.cur = step::gather;
}

// The handlers: each returns true when it needs more input or the
// machine must stop.
bool do_read_header(unpack_state& st)
{
	gather(st, st.hdr_area, HEADER_SIZE, step::header_ready);
	return false;
}

bool do_gather(unpack_state& st)
{
	size_t n = st.gather_left < st.in_left ? st.gather_left : st.in_left;
	memcpy(st.gather_dst, st.in_ptr, n);
	eat(st, n);
	st.gather_dst += n;
	st.gather_left -= n;
	if (st.gather_left)
		return true;
	st.cur = st.gather_next;
	return false;
}

u32 hex_field(const u8* p)
{
	u32 v = 0;
	for (int i = 0; i < 8; i++) {
		u8 c = p[i];
		u32 d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		v = v * 16 + d;
	}
	return v;
}

bool do_header_ready(unpack_state& st)
{
	const u8* h = st.hdr_area;
	if (!memcmp(h, "070701", 6)) {
		st.has_checksum = false;
	} else if (!memcmp(h, "070702", 6)) {
		st.has_checksum = true;
	} else {
		unpack_error(st, memcmp(h, "070707", 6) ? "no cpio magic" : "incorrect cpio method used: use -H newc option");
		return true;
	}
	u32* fields[] = {&st.ino, &st.mode, &st.uid, &st.gid, &st.nlink, nullptr, &st.body_len,
			 &st.major, &st.minor, &st.rmajor, &st.rminor, &st.name_len, &st.check};
	for (int i = 0; i < 13; i++)
		if (fields[i])
			*fields[i] = hex_field(h + 6 + 8 * i);
	st.mode &= 0xffff;
	u64 start = st.arch_pos - HEADER_SIZE;
	st.member_end = (start + HEADER_SIZE + name_area_len(st.name_len) + st.body_len + 3) & ~u64{3};
	st.cur = step::skip;
	st.after = step::padding;
	if (st.name_len == 0 || st.name_len > NAME_MAX_LEN)
		return false;
	if (is_type(st.mode, S_IFLNK)) {
		if (st.body_len > NAME_MAX_LEN)
			return false;
		gather(st, st.link_area, name_area_len(st.name_len) + st.body_len, step::link_ready);
		return false;
	}
	if (is_type(st.mode, S_IFREG) || st.body_len == 0)
		gather(st, st.name_area, name_area_len(st.name_len), step::name_ready);
	return false;
}

bool do_skip(unpack_state& st)
{
	u64 left = st.member_end - st.arch_pos;
	if (st.in_left < left) {
		eat(st, st.in_left);
		return true;
	}
	eat(st, left);
	st.cur = st.after;
	return false;
}

void set_owner_mode(unpack_state& st, const char* path)
{
	st.ops->lchown(st.ctx, path, st.uid, st.gid);
	st.ops->chmod(st.ctx, path, st.mode);
}

void create_file(unpack_state& st, const char* path)
{
	int ml = hardlink_check(st, path);
	if (ml < 0)
		return;
	int err = 0;
	unpack_file* f = st.ops->open_write(st.ctx, path, ml != 1, st.mode, &err);
	if (!f)
		return;
	set_owner_mode(st, path);
	if (st.body_len)
		st.ops->set_size(st.ctx, f, st.body_len);
	st.out_file = f;
	st.wpos = 0;
	st.csum = 0;
	st.cur = step::copy_data;
}

bool do_name_ready(unpack_state& st)
{
	st.cur = step::skip;
	st.after = step::padding;
	if (st.name_area[st.name_len - 1] != '\0') {
		pr_err("initramfs name without nulterm: %.*s\n", static_cast<int>(st.name_len), st.name_area);
		unpack_error(st, "malformed archive");
		return true;
	}
	if (!strcmp(st.name_area, "TRAILER!!!")) {
		free_links(st);
		return false;
	}
	const char* path = refuse_unsafe(st, st.name_area);
	if (!path)
		return false;
	clean_path(st, path, st.mode);
	if (is_type(st.mode, S_IFREG)) {
		create_file(st, path);
	} else if (is_type(st.mode, S_IFDIR)) {
		st.ops->mkdir(st.ctx, path, st.mode);
		set_owner_mode(st, path);
	} else if (is_type(st.mode, S_IFCHR) || is_type(st.mode, S_IFBLK) || is_type(st.mode, S_IFIFO) ||
		   is_type(st.mode, S_IFSOCK)) {
		if (hardlink_check(st, path) == 0) {
			st.ops->mknod(st.ctx, path, st.mode, st.rmajor, st.rminor);
			set_owner_mode(st, path);
		}
	}
	return false;
}

// Writes all of buf, retrying interrupted writes; false on a short write.
bool write_all(unpack_state& st, const u8* buf, size_t len)
{
	while (len) {
		long n = st.ops->write(st.ctx, st.out_file, buf, len, st.wpos);
		if (n == -EINTR || n == -EAGAIN)
			continue;
		if (n <= 0)
			return false;
		buf += n;
		len -= static_cast<size_t>(n);
		st.wpos += static_cast<u64>(n);
	}
	return true;
}

bool do_copy_data(unpack_state& st)
{
	u64 want = st.body_len - st.wpos;
	size_t n = st.in_left < want ? st.in_left : static_cast<size_t>(want);
	if (st.has_checksum)
		for (size_t i = 0; i < n; i++)
			st.csum += st.in_ptr[i];
	if (!write_all(st, st.in_ptr, n))
		unpack_error(st, "write error");
	eat(st, n);
	if (st.wpos < st.body_len && !st.first_error)
		return true;
	st.ops->close(st.ctx, st.out_file);
	st.out_file = nullptr;
	if (st.has_checksum && st.csum != st.check)
		unpack_error(st, "bad data checksum");
	st.cur = step::skip;
	return false;
}

bool do_link_ready(unpack_state& st)
{
	st.cur = step::skip;
	st.after = step::padding;
	if (st.link_area[st.name_len - 1] != '\0') {
		pr_err("initramfs symlink without nulterm: %.*s\n", static_cast<int>(st.name_len), st.link_area);
		unpack_error(st, "malformed archive");
		return true;
	}
	char* target = st.link_area + name_area_len(st.name_len);
	target[st.body_len] = '\0';
	const char* path = refuse_unsafe(st, st.link_area);
	if (!path)
		return false;
	clean_path(st, path, 0);
	st.ops->symlink(st.ctx, target, path);
	st.ops->lchown(st.ctx, path, st.uid, st.gid);
	return false;
}

bool do_padding(unpack_state& st)
{
	while (st.in_left && *st.in_ptr == '\0')
		eat(st, 1);
	if (st.in_left && (st.arch_pos & 3))
		unpack_error(st, "broken padding");
	return true;
}

bool run_step(unpack_state& st)
{
	switch (st.cur) {
	case step::read_header:
		return do_read_header(st);
	case step::gather:
		return do_gather(st);
	case step::header_ready:
		return do_header_ready(st);
	case step::skip:
		return do_skip(st);
	case step::name_ready:
		return do_name_ready(st);
	case step::copy_data:
		return do_copy_data(st);
	case step::link_ready:
		return do_link_ready(st);
	case step::padding:
		return do_padding(st);
	}
	return true;
}

// Runs the machine over buf until it stops; returns the bytes consumed.
size_t feed(unpack_state& st, const u8* buf, size_t len)
{
	st.in_ptr = buf;
	st.in_left = len;
	while (!run_step(st)) {
	}
	return len - st.in_left;
}

// The flush function given to decoders: feeds each chunk of output,
// restarting the machine at members and padding inside the chunk.
long feed_chunk(void* ctx, const void* buf, size_t len)
{
	auto& st = *static_cast<unpack_state*>(ctx);
	if (st.first_error)
		return -1;
	auto* p = static_cast<const u8*>(buf);
	size_t left = len;
	while (left) {
		size_t used = feed(st, p, left);
		p += used;
		left -= used;
		if (!left || st.first_error)
			break;
		if (*p == '0') {
			st.cur = step::read_header;
		} else if (*p == '\0') {
			st.cur = step::padding;
		} else {
			unpack_error(st, "junk within compressed archive");
			break;
		}
	}
	return static_cast<long>(len);
}

void decoder_error(void* ctx, const char* msg) { unpack_error(*static_cast<unpack_state*>(ctx), msg); }

// A compressed archive at buf; returns the bytes its stream took.
size_t unpack_compressed(unpack_state& st, const u8* buf, size_t len)
{
	u64 outer_pos = st.arch_pos;
	st.arch_pos = 0;
	const char* name;
	decompress_fn decode = decoder_lookup(buf, len, &name);
	size_t consumed = 0;
	if (decode) {
		st.cur = step::read_header;
		decompress_io io = {nullptr, feed_chunk, decoder_error, &st, nullptr, 0};
		if (decode(buf, len, io, &consumed) < 0)
			unpack_error(st, "decompressor failed");
	} else if (name) {
		snprintf(st.msg_buf, sizeof(st.msg_buf), "compression method %s not configured", name);
		unpack_error(st, st.msg_buf);
	} else {
		unpack_error(st, "invalid magic at start of compressed archive");
	}
	if (st.cur != step::padding)
		unpack_error(st, "junk at the end of compressed archive");
	st.arch_pos = outer_pos + consumed;
	return consumed;
}

} // namespace

const char* unpack_archive(const u8* buf, size_t len, const unpack_fs_ops& ops, void* ctx)
{
	auto* st = static_cast<unpack_state*>(kmalloc(sizeof(unpack_state), GFP_KERNEL | __GFP_ZERO));
	if (!st)
		panic("can't allocate buffers");
	st->ops = &ops;
	st->ctx = ctx;
	st->cur = step::padding;
	while (!st->first_error && len) {
		size_t used;
		if (*buf == '0' && !(st->arch_pos & 3)) {
			st->cur = step::read_header;
			used = feed(*st, buf, len);
		} else if (*buf == '\0') {
			st->arch_pos++;
			used = 1;
		} else {
			used = unpack_compressed(*st, buf, len);
			if (used == 0)
				break;
		}
		buf += used;
		len -= used;
	}
	// Input that ends inside a member leaves it incomplete: say so.
	if (!st->first_error && st->cur != step::padding)
		unpack_error(*st, "malformed archive");
	if (st->out_file)
		ops.close(ctx, st->out_file);
	free_links(*st);
	// The message may live in the state: copy it out before freeing.
	static char last_message[64];
	const char* err = st->first_error;
	if (err == st->msg_buf) {
		(void)strscpy(last_message, st->msg_buf, sizeof(last_message));
		err = last_message;
	}
	kfree(st);
	return err;
}

} // namespace tarvo
