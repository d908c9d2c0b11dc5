// What the interrupt core and the exception-table search use of the module
// loader, which does not exist yet: a reference on the module that owns a
// handler or chip while it is installed; the modules' exception tables and
// text. Weak references; without a loader every owner is built in (null)
// and needs no reference, and no address belongs to a module.
#pragma once

namespace tarvo {

struct module;
struct exception_table_entry;

__attribute__((weak)) bool try_module_get(module* mod);
__attribute__((weak)) void module_put(module* mod);
__attribute__((weak)) const exception_table_entry* search_module_extables(unsigned long addr);
__attribute__((weak)) bool is_module_text_address(unsigned long addr);

} // namespace tarvo
