// Exception tables: instructions that may fault and where execution goes
// on when they do. Entries hold distances relative to their own fields, so
// an entry moved in memory is rewritten; tables are sorted by absolute
// instruction address and searched by bisection.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct exception_table_entry {
	int insn;  // distance from this field to the faulting instruction
	int fixup; // distance from this field to the continuation
	int data;  // handler type and arguments
};

static_assert(sizeof(exception_table_entry) == 12);

inline unsigned long ex_to_insn(const exception_table_entry* x)
{
	return reinterpret_cast<unsigned long>(&x->insn) + static_cast<long>(x->insn);
}

inline unsigned long ex_to_fixup(const exception_table_entry* x)
{
	return reinterpret_cast<unsigned long>(&x->fixup) + static_cast<long>(x->fixup);
}

void exception_table_sort(exception_table_entry* start, exception_table_entry* finish);
const exception_table_entry* exception_table_search(const exception_table_entry* base, size_t num,
						    unsigned long value);

} // namespace tarvo
