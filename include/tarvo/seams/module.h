// The module loader, which does not exist yet: a reference on the module
// that owns a handler, chip or search algorithm while it is in use, loading
// a module by name, the module whose regions hold an address, and the
// modules' exception tables and text. Weak references; without a loader
// every owner is built in (null) and needs no reference, nothing can be
// loaded, and no address is in a module.
#pragma once

namespace tarvo {

struct module;
struct exception_table_entry;

__attribute__((weak)) bool try_module_get(module* mod);
__attribute__((weak)) void module_put(module* mod);
__attribute__((weak)) int __request_module(bool wait, const char* fmt, ...);
__attribute__((weak)) module* module_owning_address(unsigned long addr);
__attribute__((weak)) const exception_table_entry* search_module_extables(unsigned long addr);
__attribute__((weak)) bool is_module_text_address(unsigned long addr);

} // namespace tarvo
