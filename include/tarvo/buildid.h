// The GNU build ID of an ELF object, read from its notes.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr size_t BUILD_ID_SIZE_MAX = 20;

// Finds the NT_GNU_BUILD_ID note among `notes_size` bytes of notes: its
// 1..20 bytes go into build_id (zero-padded to 20). 0 or -EINVAL.
[[nodiscard]] int buildid_from_notes(const void* notes, unsigned char* build_id, u32 notes_size);

} // namespace tarvo
