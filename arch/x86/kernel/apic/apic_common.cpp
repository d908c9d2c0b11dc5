// The parts of the local APIC code that are plain computations over
// register values: the stale-bit flush, the error message, the command
// word of an IPI and the packing of x2APIC cluster destinations.
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <tarvo/percpu.h>
#include <tarvo/sprintf.h>

namespace tarvo {

unsigned int lapic_flush_stale(u32 (*read)(u32), void (*eoi)())
{
	for (unsigned int round = 0; round < 512; round++) {
		bool any_isr = false, any_irr = false;
		u32 isr[8];
		for (unsigned int i = 0; i < 8; i++) {
			isr[i] = read(APIC_ISR + i * 0x10);
			any_irr |= read(APIC_IRR + i * 0x10) != 0;
			any_isr |= isr[i] != 0;
		}
		if (!any_isr && !any_irr)
			return round;
		for (unsigned int i = 0; i < 8; i++)
			for (u32 bits = isr[i]; bits; bits &= bits - 1)
				eoi();
	}
	return 512;
}

int apic_error_format(char* buf, int size, unsigned int cpu, u32 value)
{
	int len = scnprintf(buf, static_cast<size_t>(size), "APIC error on CPU%d: %02x", cpu, value);
	for (unsigned int bit = 0; bit < 8; bit++)
		if (value & (1u << bit))
			len += scnprintf(buf + len, static_cast<size_t>(size - len), " : %s", apic_error_names[bit]);
	return len;
}

u32 apic_icr_low(unsigned int vector, u32 bits)
{
	// The NMI vector goes out with NMI delivery, never as a fixed vector 2.
	return vector == NMI_VECTOR ? (bits | APIC_DM_NMI) : (bits | vector);
}

// Cluster mode: one logical message per cluster of 16 APIC IDs.
unsigned int x2apic_cluster_pack(const u32* apicids, unsigned int n, x2apic_cluster_msg* out)
{
	unsigned int msgs = 0;
	for (unsigned int i = 0; i < n; i++) {
		u32 cluster = apicids[i] >> 4;
		unsigned int m = 0;
		// A message's cluster is the high half of its destination.
		while (m < msgs && (out[m].dest >> 16) != cluster)
			m++;
		if (m == msgs)
			out[msgs++].dest = cluster << 16;
		out[m].dest |= x2apic_cluster_logical_id(apicids[i]) & 0xffff;
	}
	return msgs;
}

} // namespace tarvo
