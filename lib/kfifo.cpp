// The untyped FIFO core: allocation, element copies across the buffer's
// end, and the record forms.
#include <tarvo/atomic.h>
#include <tarvo/errno.h>
#include <tarvo/kfifo.h>
#include <tarvo/log2.h>
#include <tarvo/minmax.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

// Counters are read once: the other side may move its own meanwhile.
u32 read_in(const kfifo_core* fifo) { return smp_load_acquire(&fifo->in); }
u32 read_out(const kfifo_core* fifo) { return smp_load_acquire(&fifo->out); }
unsigned int unused(const kfifo_core* fifo) { return (fifo->mask + 1) - (read_in(fifo) - read_out(fifo)); }

// The bytes of len elements at counter off: where they start, and how many
// fit before the buffer's end (the rest wraps to its start).
struct byte_span {
	unsigned int start;
	unsigned int first;
	unsigned int total;
};

byte_span span_at(const kfifo_core* fifo, unsigned int len, unsigned int off)
{
	unsigned int esize = fifo->elem_size;
	unsigned int size = (fifo->mask + 1) * esize;
	unsigned int start = (off & fifo->mask) * esize;
	unsigned int total = len * esize;
	return {start, min(total, size - start), total};
}

void copy_in(kfifo_core* fifo, const void* src, unsigned int len, unsigned int off)
{
	byte_span s = span_at(fifo, len, off);
	char* data = static_cast<char*>(fifo->data);
	__builtin_memcpy(data + s.start, src, s.first);
	__builtin_memcpy(data, static_cast<const char*>(src) + s.first, s.total - s.first);
}

void copy_out(const kfifo_core* fifo, void* dst, unsigned int len, unsigned int off)
{
	byte_span s = span_at(fifo, len, off);
	const char* data = static_cast<const char*>(fifo->data);
	__builtin_memcpy(dst, data + s.start, s.first);
	__builtin_memcpy(static_cast<char*>(dst) + s.first, data, s.total - s.first);
}

// Record headers: low byte at the counter, high byte (recsize 2) after it.
unsigned int peek_n(const kfifo_core* fifo, size_t recsize)
{
	const u8* data = static_cast<const u8*>(fifo->data);
	unsigned int mask = fifo->mask;
	unsigned int out = fifo->out;
	unsigned int l = data[out & mask];
	if (--recsize)
		l |= static_cast<unsigned int>(data[(out + 1) & mask]) << 8;
	return l;
}

void poke_n(kfifo_core* fifo, unsigned int n, size_t recsize)
{
	u8* data = static_cast<u8*>(fifo->data);
	unsigned int mask = fifo->mask;
	data[fifo->in & mask] = static_cast<u8>(n);
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = static_cast<u8>(n >> 8);
}

} // namespace

int __kfifo_alloc(kfifo_core* fifo, unsigned int size, size_t elem_size, gfp_t gfp)
{
	size = static_cast<unsigned int>(roundup_pow_of_two(size));
	fifo->in = 0;
	fifo->out = 0;
	fifo->elem_size = static_cast<u32>(elem_size);
	if (size < 2) {
		fifo->data = nullptr;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(size, elem_size, gfp);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = size - 1;
	return 0;
}

int __kfifo_init(kfifo_core* fifo, void* buffer, unsigned int size, size_t elem_size)
{
	size /= elem_size;
	if (size && !is_power_of_2(size))
		size = static_cast<unsigned int>(rounddown_pow_of_two(size));
	fifo->in = 0;
	fifo->out = 0;
	fifo->elem_size = static_cast<u32>(elem_size);
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(kfifo_core* fifo)
{
	kfree(fifo->data);
	*fifo = kfifo_core{};
}

unsigned int __kfifo_in(kfifo_core* fifo, const void* buf, unsigned int len)
{
	len = min(len, unused(fifo));
	copy_in(fifo, buf, len, fifo->in);
	// The data is in place before the consumer can see the new count.
	smp_store_release(&fifo->in, fifo->in + len);
	return len;
}

unsigned int __kfifo_out_peek(kfifo_core* fifo, void* buf, unsigned int len)
{
	len = min(len, read_in(fifo) - fifo->out);
	copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(kfifo_core* fifo, void* buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	// Copied out before the producer may overwrite the space.
	smp_store_release(&fifo->out, fifo->out + len);
	return len;
}

unsigned int __kfifo_out_linear(kfifo_core* fifo, unsigned int* tail, unsigned int n)
{
	unsigned int size = fifo->mask + 1;
	unsigned int off = fifo->out & fifo->mask;
	if (tail)
		*tail = off;
	return min(n, min(read_in(fifo) - fifo->out, size - off));
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1u << (recsize << 3)) - 1;
	return len > max ? max : len;
}

unsigned int __kfifo_len_r(kfifo_core* fifo, size_t recsize) { return peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(kfifo_core* fifo, const void* buf, unsigned int len, size_t recsize)
{
	if (len + recsize > unused(fifo))
		return 0;
	poke_n(fifo, len, recsize);
	copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
	smp_store_release(&fifo->in, fifo->in + len + static_cast<unsigned int>(recsize));
	return len;
}

unsigned int __kfifo_out_peek_r(kfifo_core* fifo, void* buf, unsigned int len, size_t recsize)
{
	if (read_in(fifo) == fifo->out)
		return 0;
	unsigned int n = peek_n(fifo, recsize);
	len = min(len, n);
	copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
	return len;
}

unsigned int __kfifo_out_r(kfifo_core* fifo, void* buf, unsigned int len, size_t recsize)
{
	if (read_in(fifo) == fifo->out)
		return 0;
	unsigned int n = peek_n(fifo, recsize);
	len = __kfifo_out_peek_r(fifo, buf, len, recsize);
	// The whole record goes, even when the caller took only a piece of it.
	smp_store_release(&fifo->out, fifo->out + n + static_cast<unsigned int>(recsize));
	return len;
}

unsigned int __kfifo_out_linear_r(kfifo_core* fifo, unsigned int* tail, unsigned int n, size_t recsize)
{
	if (read_in(fifo) == fifo->out)
		return 0;
	if (tail)
		*tail = fifo->out + static_cast<unsigned int>(recsize);
	return min(n, peek_n(fifo, recsize));
}

void __kfifo_skip_r(kfifo_core* fifo, size_t recsize)
{
	// An empty ring has no header to read: skipping would move out past in.
	if (read_in(fifo) == fifo->out)
		return;
	unsigned int n = peek_n(fifo, recsize);
	smp_store_release(&fifo->out, fifo->out + n + static_cast<unsigned int>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo_core* fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	poke_n(fifo, len, recsize);
	smp_store_release(&fifo->in, fifo->in + len + static_cast<unsigned int>(recsize));
}

} // namespace tarvo
