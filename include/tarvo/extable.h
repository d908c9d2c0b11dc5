// Sorting and searching exception tables. The entry record and its
// address helpers are the architecture's (<asm/extable.h>); tables are
// sorted by absolute instruction address and searched by bisection.
#pragma once

#include <asm/extable.h>

namespace tarvo {

void exception_table_sort(exception_table_entry* start, exception_table_entry* finish);
const exception_table_entry* exception_table_search(const exception_table_entry* base, size_t num,
						    unsigned long value);

// Where a faulting instruction continues: the kernel's own table, then
// the loaded modules' and the BPF programs' (first hit wins).
const exception_table_entry* extable_search_kernel(unsigned long addr);
const exception_table_entry* extable_search_all(unsigned long addr);

// Whether an address is kernel code: the core text (and the initialisation
// text until start-up has finished); also module and BPF text; also the
// initialisation text whatever the state (stack traces saved at start-up).
bool addr_in_core_kernel_text(unsigned long addr);
bool addr_is_kernel_text(unsigned long addr);
bool addr_in_text_or_init_text(unsigned long addr);
bool fn_ptr_in_kernel_text(void* fn);

} // namespace tarvo
