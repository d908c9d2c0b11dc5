// The two format handlers, registered by the exec start-up in their
// search order: scripts first, then ELF.
#pragma once

#include <tarvo/binfmts.h>

namespace tarvo {

extern binfmt script_format;
extern binfmt elf_format;

// Length of the user string at addr with its NUL; MAX_ARG_STRLEN + 1 when
// longer; -EFAULT when it cannot be read.
long exec_user_string_len(u64 addr);

// Random bits for the layout and AT_RANDOM.
u64 exec_random_u64();

} // namespace tarvo
