// Build IDs from ELF notes. Notes are read through a reader that bounds
// every access, since the sizes inside them come from the object itself.
#include <tarvo/buildid.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/err.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr size_t note_header_size = 12; // namesz, descsz, type
constexpr u32 nt_gnu_build_id = 3;
constexpr size_t bounce_size = 64;

struct note_header {
	u32 namesz;
	u32 descsz;
	u32 type;
	char name[4];
};

// A reader over notes held in memory.
struct note_reader {
	const u8* data;
	u64 size;

	// The bytes at [off, off + len), or an error.
	const void* fetch(u64 off, size_t len) const
	{
		if (WARN_ON_ONCE(len > bounce_size))
			return ERR_PTR<const void>(-E2BIG);
		u64 end;
		if (__builtin_add_overflow(off, len, &end))
			return ERR_PTR<const void>(-EOVERFLOW);
		if (end > size)
			return ERR_PTR<const void>(-ERANGE);
		return data + off;
	}
};

inline u64 align4(u64 v) { return (v + 3) & ~3ULL; }

int parse_build_id(const note_reader& r, unsigned char* build_id, u32* size, u64 note_off, u64 note_size)
{
	u64 note_end;
	if (__builtin_add_overflow(note_off, note_size, &note_end))
		return -EINVAL;

	while (note_end - note_off > sizeof(note_header)) {
		const void* p = r.fetch(note_off, sizeof(note_header));
		if (IS_ERR(p))
			return static_cast<int>(PTR_ERR(p));
		note_header nhdr;
		memcpy(&nhdr, p, sizeof(nhdr));

		// Sizes are 32-bit, so the sums cannot overflow 64 bits.
		u64 new_off = note_off + note_header_size + align4(nhdr.namesz) + align4(nhdr.descsz);
		if (new_off > note_end)
			break;

		if (nhdr.type == nt_gnu_build_id && nhdr.namesz == 4 && !memcmp(nhdr.name, "GNU", 4) &&
		    nhdr.descsz > 0 && nhdr.descsz <= BUILD_ID_SIZE_MAX) {
			p = r.fetch(note_off + note_header_size + align4(nhdr.namesz), nhdr.descsz);
			if (IS_ERR(p))
				return static_cast<int>(PTR_ERR(p));
			memcpy(build_id, p, nhdr.descsz);
			memset(build_id + nhdr.descsz, 0, BUILD_ID_SIZE_MAX - nhdr.descsz);
			if (size)
				*size = nhdr.descsz;
			return 0;
		}
		note_off = new_off;
	}
	return -EINVAL;
}

} // namespace

int buildid_from_notes(const void* notes, unsigned char* build_id, u32 notes_size)
{
	if (!notes)
		return -EINVAL;
	note_reader r{static_cast<const u8*>(notes), notes_size};
	return parse_build_id(r, build_id, nullptr, 0, notes_size);
}

} // namespace tarvo
