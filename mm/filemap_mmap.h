// What the mapping calls ask of a file: the area flags a file mapping gets,
// and the attachment of a new area to its file.
#pragma once

#include <tarvo/vm_area.h>

namespace tarvo {

struct file;

// Checks a mapping of `len` bytes from page `pgoff` of the file and adjusts
// the area flags: 0, or -EACCES, -ENODEV, -EINVAL, -EOVERFLOW, -ETXTBSY.
// `shared` is a MAP_SHARED (or validated) mapping; `want_write` asks for
// PROT_WRITE.
[[nodiscard]] int file_mapping_flags(file* f, unsigned long len, unsigned long pgoff, bool shared, bool want_write,
				     unsigned long* vm_flags);

// Gives a new area (not yet linked) a reference on its file and runs the
// file's map hook: 0, or the hook's error with the reference dropped and the
// area's operations cleared.
[[nodiscard]] int file_area_attach(vm_area_struct* area, file* f);

} // namespace tarvo
