// What memory encryption asks of virtio, which does not exist yet: the
// check that decides whether devices must use restricted (bounce-buffer)
// DMA. Weak reference; absent, there are no virtio devices to restrict.
#pragma once

namespace tarvo {

struct virtio_device;

__attribute__((weak)) void virtio_set_mem_acc_cb(bool (*check)(virtio_device* dev));

} // namespace tarvo
