// What the exception-table search uses of compiled BPF programs, which do
// not exist yet: their exception tables and text. Weak references; without
// them no address belongs to a BPF program.
#pragma once

namespace tarvo {

struct exception_table_entry;

__attribute__((weak)) const exception_table_entry* search_bpf_extables(unsigned long addr);
__attribute__((weak)) bool is_bpf_text_address(unsigned long addr);

} // namespace tarvo
