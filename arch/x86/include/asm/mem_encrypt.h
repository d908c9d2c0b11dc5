// Memory encryption of confidential guests: which features the platform
// reports, the bounce-buffer sizing and the boot report.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct device;
struct seq_buf;
struct virtio_device;

enum cc_attr : unsigned int {
	CC_ATTR_MEM_ENCRYPT = 1U << 0,
	CC_ATTR_HOST_MEM_ENCRYPT = 1U << 1,
	CC_ATTR_GUEST_MEM_ENCRYPT = 1U << 2,
	CC_ATTR_GUEST_STATE_ENCRYPT = 1U << 3,
	CC_ATTR_GUEST_SEV_SNP = 1U << 4,
};
enum cc_vendor : u8 { CC_VENDOR_NONE, CC_VENDOR_AMD, CC_VENDOR_INTEL };

// What the platform reports: a TDX guest encrypts memory and register
// state; elsewhere nothing.
struct cc_platform_state {
	cc_vendor vendor;
	unsigned int attrs;
};
cc_platform_state cc_platform_detect();
bool cc_platform_has(cc_attr attr);

// 6 % of memory, clamped to [64 MiB, 1 GiB].
u64 encryption_bounce_size(u64 total);
// "Memory Encryption Features active: ..." for the given state.
void encryption_report_text(seq_buf* s, const cc_platform_state& cc);

void encryption_boot_sizing();
void encryption_boot_report();
bool dma_needs_shared_memory(const device* dev);
bool virtio_require_restricted_mem_acc(virtio_device* dev);

} // namespace tarvo
