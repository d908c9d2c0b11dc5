// The per-CPU vector tables: interrupt entry reads its own CPU's table
// %gs-relative; the vector code reaches any CPU's through vector_table_of.
#include <asm/hw_irq.h>

namespace tarvo {

DEFINE_PER_CPU(vector_irq_t, vector_irq);

irq_desc** vector_table_of(unsigned int cpu) { return per_cpu(vector_irq, cpu); }

} // namespace tarvo
