// From a member back to the record that embeds it, with the member's type
// checked at compile time (see <tarvo/entry_of.h>).
#pragma once

#include <tarvo/entry_of.h>

#define container_of(ptr, type, member) entry_of(ptr, type, member)
