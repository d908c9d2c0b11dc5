// What the hypervisor guest support records about the hypervisor, which
// does not exist yet. Weak reference: absent, the kernel never runs as a
// paravirtualised Xen guest.
#pragma once

namespace tarvo {

// True when running as a paravirtualised (PV) Xen guest.
__attribute__((weak)) bool hypervisor_is_xen_pv();

} // namespace tarvo
