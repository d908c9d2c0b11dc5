// Sequence counters: writers (serialised by a lock of their own) make the
// count odd while they change the data; readers retry when they saw an
// odd count or the count changed under them.
//
// The latch form keeps two copies of the data: the writer bumps the count
// before changing each copy, so a reader (even an NMI that interrupted the
// writer) always finds one consistent copy at index (count & 1).
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/compiler.h>
#include <asm/processor.h>

namespace tarvo {

struct seqcount_t {
	unsigned int sequence;
};

[[nodiscard]] __always_inline unsigned int raw_read_seqcount(const seqcount_t* s)
{
	unsigned int seq = READ_ONCE(s->sequence);
	smp_rmb();
	return seq;
}

[[nodiscard]] __always_inline unsigned int read_seqcount_begin(const seqcount_t* s)
{
	unsigned int seq;
	while ((seq = READ_ONCE(s->sequence)) & 1)
		cpu_relax();
	smp_rmb();
	return seq;
}

[[nodiscard]] __always_inline bool read_seqcount_retry(const seqcount_t* s, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}

__always_inline void write_seqcount_begin(seqcount_t* s)
{
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}

__always_inline void write_seqcount_end(seqcount_t* s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
}

// Latch: readers take copy (sequence & 1); the writer calls this before
// updating each copy in turn.
[[nodiscard]] __always_inline unsigned int raw_read_seqcount_latch(const seqcount_t* s)
{
	unsigned int seq = READ_ONCE(s->sequence);
	smp_rmb();
	return seq;
}

[[nodiscard]] __always_inline bool raw_read_seqcount_latch_retry(const seqcount_t* s, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}

__always_inline void raw_write_seqcount_latch(seqcount_t* s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}

} // namespace tarvo
