// Byte FIFOs: a ring of fixed-size elements (usually bytes) whose size is a
// power of two, with free-running in/out counters masked on use.
//
// One producer and one consumer may run at once without a lock: only the
// producer writes `in`, only the consumer writes `out`, and each copy is
// published by a barrier before its counter moves. More producers or
// consumers need the caller's lock.
//
// Record rings (elem_size 1) store variable-length records, each behind a
// little-endian length header of recsize (1 or 2) bytes.
#pragma once

#include <tarvo/gfp_types.h>

namespace tarvo {

struct kfifo_core {
	u32 in;        // elements ever written (producer)
	u32 out;       // elements ever read (consumer)
	u32 mask;      // size - 1; 0 for an unusable ring
	u32 elem_size; // bytes
	void* data;
};

[[nodiscard]] int __kfifo_alloc(kfifo_core* fifo, unsigned int size, size_t elem_size, gfp_t gfp);
[[nodiscard]] int __kfifo_init(kfifo_core* fifo, void* buffer, unsigned int size, size_t elem_size);
void __kfifo_free(kfifo_core* fifo);

unsigned int __kfifo_in(kfifo_core* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo_core* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo_core* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_linear(kfifo_core* fifo, unsigned int* tail, unsigned int n);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo_core* fifo, size_t recsize);
unsigned int __kfifo_in_r(kfifo_core* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo_core* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo_core* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_linear_r(kfifo_core* fifo, unsigned int* tail, unsigned int n, size_t recsize);
void __kfifo_skip_r(kfifo_core* fifo, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo_core* fifo, unsigned int len, size_t recsize);

inline unsigned int kfifo_size(const kfifo_core* fifo) { return fifo->mask + 1; }
inline unsigned int kfifo_len(const kfifo_core* fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_unused(const kfifo_core* fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }
inline bool kfifo_is_empty(const kfifo_core* fifo) { return fifo->in == fifo->out; }
inline void kfifo_reset(kfifo_core* fifo) { fifo->in = fifo->out = 0; }

} // namespace tarvo
