// Searching an in-memory new-ASCII cpio archive.
#include <tarvo/bug.h>
#include <tarvo/cpio_find.h>
#include <tarvo/hexdump.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr size_t CPIO_HEADER_SIZE = 110;
constexpr unsigned int C_MODE = 1, C_FILESIZE = 6, C_NAMESIZE = 11, C_NFIELDS = 13;
constexpr unsigned int S_IFMT = 0170000, S_IFREG = 0100000;

// Parses 8 hex digits; false on any other character.
bool parse_hex8(const char* p, unsigned int* out)
{
	unsigned int v = 0;
	for (int i = 0; i < 8; i++) {
		int digit = hex_to_bin(static_cast<unsigned char>(p[i]));
		if (digit < 0)
			return false;
		v = v << 4 | static_cast<unsigned int>(digit);
	}
	*out = v;
	return true;
}

// Rounds an address up to 4 bytes; false when that wraps.
bool align4(uintptr_t* p)
{
	uintptr_t v = (*p + 3) & ~static_cast<uintptr_t>(3);
	if (v < *p)
		return false;
	*p = v;
	return true;
}

} // namespace

cpio_data cpio_find_file(const char* path, void* data, size_t len, long* nextoff)
{
	cpio_data cd = { nullptr, 0, "" };
	const char* p = static_cast<const char*>(data);
	const char* start = p;
	size_t mypathsize = strlen(path);

	while (len > CPIO_HEADER_SIZE) {
		if (!*p) {
			// Padding between entries.
			p += 4;
			len -= 4;
			continue;
		}
		if (!(p[0] == '0' && p[1] == '7' && p[2] == '0' && p[3] == '7' && p[4] == '0' &&
		      (p[5] == '1' || p[5] == '2')))
			break; // not an entry: the archive ends here
		unsigned int ch[C_NFIELDS];
		bool ok = true;
		for (unsigned int i = 0; i < C_NFIELDS && ok; i++)
			ok = parse_hex8(p + 6 + i * 8, &ch[i]);
		if (!ok)
			break;

		uintptr_t dptr = reinterpret_cast<uintptr_t>(p) + CPIO_HEADER_SIZE + ch[C_NAMESIZE];
		if (dptr < reinterpret_cast<uintptr_t>(p) || !align4(&dptr))
			break;
		uintptr_t nptr = dptr + ch[C_FILESIZE];
		if (nptr < dptr || !align4(&nptr))
			break;
		size_t entry = nptr - reinterpret_cast<uintptr_t>(p);
		if (entry > len || dptr - reinterpret_cast<uintptr_t>(p) > len)
			break;

		const char* name = p + CPIO_HEADER_SIZE;
		bool name_matches = ch[C_NAMESIZE] >= mypathsize;
		for (size_t i = 0; name_matches && i < mypathsize; i++)
			name_matches = name[i] == path[i];
		if ((ch[C_MODE] & S_IFMT) == S_IFREG && name_matches) {
			const char* rest = name + mypathsize;
			// The name is NUL-terminated within its size in a sound
			// archive; never read past the size in any other.
			size_t rest_len = strnlen(rest, ch[C_NAMESIZE] - mypathsize);
			if (rest_len >= MAX_CPIO_FILE_NAME) {
				__warn_printk("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
					      static_cast<int>(mypathsize + rest_len), name,
					      static_cast<int>(MAX_CPIO_FILE_NAME));
				__WARN_FLAGS(BUGFLAG_WARNING);
			}
			size_t n = rest_len < MAX_CPIO_FILE_NAME - 1 ? rest_len : MAX_CPIO_FILE_NAME - 1;
			for (size_t i = 0; i < n; i++)
				cd.name[i] = rest[i];
			cd.name[n] = '\0';
			cd.data = reinterpret_cast<void*>(dptr);
			cd.size = ch[C_FILESIZE];
			if (nextoff)
				*nextoff = static_cast<long>(nptr - reinterpret_cast<uintptr_t>(start));
			return cd;
		}
		len -= entry;
		p = reinterpret_cast<const char*>(nptr);
	}
	return cd;
}

} // namespace tarvo
