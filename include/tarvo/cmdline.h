// Taking apart option values: one integer, a list of integers and ranges, a
// size with a binary suffix, one name=value word with quoting, a
// comma-separated option list, a whitespace-separated argument vector.
//
// They work in place where the text is not const and never allocate, except
// argv_split.
#pragma once

#include <tarvo/boot_cmdline.h> // boot_cmdline_get_option, the raw line's option scanner
#include <tarvo/gfp_types.h>

namespace tarvo {

// Reads one integer at *str into *pint: 0 when nothing was read, 1 for the
// last number, 2 when a ',' followed (skipped), 3 when a '-' (a range) follows.
int get_option(char** str, int* pint);
// Reads "1,3-5,7" into ints[1..nints-1] with the count in ints[0]; nints 0
// only counts. Returns the text after what was consumed.
char* get_options(const char* str, int nints, int* ints);
// A number with an optional K/M/G/T/P/E binary suffix.
unsigned long long memparse(const char* ptr, char** retptr);
// Cuts the next word off args (NUL-terminating it in place) and splits it
// into *param and *val (nullptr without '='), honouring double quotes.
// Returns the text after the word with leading white space skipped.
char* next_arg(char* args, char** param, char** val);
bool option_list_has(const char* list, const char* option);

[[nodiscard]] char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);

} // namespace tarvo
