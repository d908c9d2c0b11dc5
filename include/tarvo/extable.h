// Sorting and searching exception tables. The entry record and its
// address helpers are the architecture's (<asm/extable.h>); tables are
// sorted by absolute instruction address and searched by bisection.
#pragma once

#include <asm/extable.h>

namespace tarvo {

void exception_table_sort(exception_table_entry* start, exception_table_entry* finish);
const exception_table_entry* exception_table_search(const exception_table_entry* base, size_t num,
						    unsigned long value);

} // namespace tarvo
