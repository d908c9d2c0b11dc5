// Memory encryption at boot: size the bounce pool, restrict virtio DMA,
// convert the pool to shared memory and report the features. Inactive
// unless the platform reports encryption (a TDX guest).
#include <asm/mem_encrypt.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <tarvo/errno.h>
#include <tarvo/memblock.h>
#include <tarvo/printk.h>
#include <tarvo/seams/dma.h>
#include <tarvo/seams/virtio.h>
#include <tarvo/seq_buf.h>

namespace tarvo {

cc_platform_state cc_platform_detect()
{
	if (tdx_guest_detected)
		return { CC_VENDOR_INTEL, CC_ATTR_MEM_ENCRYPT | CC_ATTR_GUEST_MEM_ENCRYPT | CC_ATTR_GUEST_STATE_ENCRYPT };
	return { CC_VENDOR_NONE, 0 };
}

bool cc_platform_has(cc_attr attr) { return cc_platform_detect().attrs & attr; }

bool virtio_require_restricted_mem_acc(virtio_device*) { return true; }

void encryption_boot_sizing()
{
	if (!cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return;
	if (swiotlb_adjust_size)
		swiotlb_adjust_size(encryption_bounce_size(memblock_phys_mem_size()));
	if (virtio_set_mem_acc_cb)
		virtio_set_mem_acc_cb(virtio_require_restricted_mem_acc);
}

void encryption_boot_report()
{
	cc_platform_state cc = cc_platform_detect();
	if (!(cc.attrs & CC_ATTR_MEM_ENCRYPT))
		return;
	if (swiotlb_update_mem_attributes)
		swiotlb_update_mem_attributes();
	char text[64];
	seq_buf s;
	seq_buf_init(&s, text, sizeof(text));
	encryption_report_text(&s, cc);
	pr_info("%.*s", static_cast<int>(s.length), text);
}

bool dma_needs_shared_memory(const device*)
{
	return cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT) || cc_platform_has(CC_ATTR_HOST_MEM_ENCRYPT);
}

} // namespace tarvo

namespace tarvo {

// Converting pages between private and shared memory needs the platform's
// conversion calls, which this kernel does not have: with encryption
// active the conversion is refused rather than pretended.
static int memory_convert(unsigned long addr, int numpages, bool encrypt)
{
	if (!cc_platform_has(CC_ATTR_MEM_ENCRYPT))
		return 0;
	pr_warn_once("CPA VMM failure to convert memory (addr=%p, numpages=%d) to %s: %d\n",
		     reinterpret_cast<void*>(addr), numpages, encrypt ? "private" : "shared", -EOPNOTSUPP);
	return -EOPNOTSUPP;
}

int set_memory_encrypted(unsigned long addr, int numpages) { return memory_convert(addr, numpages, true); }
int set_memory_decrypted(unsigned long addr, int numpages) { return memory_convert(addr, numpages, false); }

} // namespace tarvo
