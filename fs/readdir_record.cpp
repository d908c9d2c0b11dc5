// Directory records: their length and the names a directory may hold.
#include <tarvo/errno.h>
#include <tarvo/string.h>

#include "readdir_internal.h"

namespace tarvo {

unsigned int dirent_record_length(unsigned int namelen) { return (namelen + 27) & ~7u; }

int dirent_name_check(const char* name, int namelen)
{
	if (namelen <= 0 || namelen >= 4096 || memchr(name, '/', static_cast<size_t>(namelen)))
		return -EIO;
	return 0;
}

} // namespace tarvo
