// What the interrupt core uses of the module loader, which does not exist
// yet: a reference on the module that owns a handler or chip while it is
// installed. Weak references; without a loader every owner is built in
// (null) and needs no reference.
#pragma once

namespace tarvo {

struct module;

__attribute__((weak)) bool try_module_get(module* mod);
__attribute__((weak)) void module_put(module* mod);

} // namespace tarvo
