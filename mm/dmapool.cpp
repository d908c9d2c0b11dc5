// DMA pools: fixed-size blocks carved from coherent chunks of at least a
// page, each block kept within its boundary, free blocks on a list threaded
// through the blocks themselves.
#include <tarvo/bug.h>
#include <tarvo/device.h>
#include <tarvo/dev_printk.h>
#include <tarvo/devres.h>
#include <tarvo/dma_mapping.h>
#include <tarvo/dmapool.h>
#include <tarvo/gfp.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

namespace tarvo {

// A free block's first two words.
struct dma_block {
	dma_block* next;
	dma_addr_t bus;
};

struct dma_chunk {
	list_links link;
	void* cpu_addr;
	dma_addr_t bus_addr;
};

struct dma_pool {
	list_links chunks; // dma_chunk; grown under lock, torn down by destroy alone
	spinlock_t lock;   // taken with interrupts off
	dma_block* free_blocks __guarded_by(lock);
	size_t block_total __guarded_by(lock);
	size_t block_used __guarded_by(lock);
	size_t chunk_count __guarded_by(lock);
	device* dev;
	unsigned int size;
	size_t chunk_size;
	size_t boundary;
	char name[32];
	list_links pools; // in pool_list, under pools_lock
};

namespace {

constexpr size_t min_block = sizeof(dma_block) > 16 ? sizeof(dma_block) : 16;
constexpr size_t min_chunk = 4096;

// Creation and destruction, so that the "pools" file exists exactly while
// its device has a pool; taken before pools_lock.
DEFINE_MUTEX(pools_reg_lock);
// Every pool of every device, newest first: a device's pools are those
// whose dev is it.
DEFINE_MUTEX(pools_lock);
LIST_HEAD(pool_list);

bool power_of_two(size_t n) { return n && !(n & (n - 1)); }

// Under pools_lock.
bool device_has_pools(const device* dev)
{
	dma_pool* p;
	list_for_each_entry(p, &pool_list, pools) if (p->dev == dev) return true;
	return false;
}

ssize_t pools_show(device* dev, device_attribute*, char* buf)
{
	int len = sysfs_emit(buf, "poolinfo - 0.1\n");
	MutexGuard g(pools_lock);
	dma_pool* p;
	list_for_each_entry(p, &pool_list, pools) {
		if (p->dev != dev)
			continue;
		size_t used, total, chunks;
		{
			SpinIrqSaveGuard l(p->lock);
			used = p->block_used;
			total = p->block_total;
			chunks = p->chunk_count;
		}
		len += sysfs_emit_at(buf, len, "%-16s %4zu %4zu %4u %2zu\n", p->name, used, total, p->size, chunks);
	}
	return len;
}

const device_attribute pools_attr = {{"pools", 0444}, pools_show, nullptr};

dma_block* pop_block(dma_pool* pool) __requires(pool->lock)
{
	dma_block* b = pool->free_blocks;
	if (b) {
		pool->free_blocks = b->next;
		pool->block_used++;
	}
	return b;
}

// Cuts a new chunk into blocks, none crossing a boundary, and puts them in
// address order in front of the free list.
void carve_chunk(dma_pool* pool, dma_chunk* chunk) __requires(pool->lock)
{
	dma_block* first = nullptr;
	dma_block** tail = &first;
	size_t offset = 0;
	size_t next_boundary = pool->boundary;
	while (offset + pool->size <= pool->chunk_size) {
		if (offset + pool->size > next_boundary) {
			offset = next_boundary;
			next_boundary += pool->boundary;
			continue;
		}
		auto* b = reinterpret_cast<dma_block*>(static_cast<char*>(chunk->cpu_addr) + offset);
		b->bus = chunk->bus_addr + offset;
		*tail = b;
		tail = &b->next;
		pool->block_total++;
		offset += pool->size;
	}
	*tail = pool->free_blocks;
	pool->free_blocks = first;
	list_add(&chunk->link, &pool->chunks);
	pool->chunk_count++;
}

dma_block* grow_and_pop(dma_pool* pool, gfp_t gfp)
{
	auto* chunk = static_cast<dma_chunk*>(kmalloc(sizeof(dma_chunk), gfp & ~__GFP_ZERO));
	if (!chunk)
		return nullptr;
	unsigned long attrs = (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0;
	chunk->cpu_addr = dma_alloc_attrs(pool->dev, pool->chunk_size, &chunk->bus_addr, gfp, attrs);
	if (!chunk->cpu_addr) {
		kfree(chunk);
		return nullptr;
	}
	SpinIrqSaveGuard g(pool->lock);
	carve_chunk(pool, chunk);
	return pop_block(pool);
}

// Unlinks the pool; the device's "pools" file goes with its last pool.
void unregister_pool(dma_pool* pool)
{
	MutexGuard reg(pools_reg_lock);
	bool last;
	{
		MutexGuard g(pools_lock);
		list_del(&pool->pools);
		last = !device_has_pools(pool->dev);
	}
	if (last)
		device_remove_file(pool->dev, &pools_attr);
}

int register_pool(dma_pool* pool)
{
	MutexGuard reg(pools_reg_lock);
	bool first;
	{
		MutexGuard g(pools_lock);
		first = !device_has_pools(pool->dev);
		list_add(&pool->pools, &pool_list);
	}
	if (!first)
		return 0;
	int err = device_create_file(pool->dev, &pools_attr);
	if (err) {
		MutexGuard g(pools_lock);
		list_del(&pool->pools);
	}
	return err;
}

} // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
	if (!dev)
		return nullptr;
	if (!align)
		align = 1;
	else if (!power_of_two(align))
		return nullptr;
	if (!size || size > 0x7fffffff)
		return nullptr;
	size = size < min_block ? min_block : size;
	size = (size + align - 1) & ~(align - 1);
	size_t chunk_size = size > min_chunk ? size : min_chunk;
	if (!boundary)
		boundary = chunk_size;
	else if (boundary < size || !power_of_two(boundary))
		return nullptr;
	if (boundary > chunk_size)
		boundary = chunk_size;

	auto* pool = static_cast<dma_pool*>(kzalloc(sizeof(dma_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	(void)strscpy(pool->name, name, sizeof(pool->name)); // a longer name is cut
	pool->dev = dev;
	pool->size = static_cast<unsigned int>(size);
	pool->chunk_size = chunk_size;
	pool->boundary = boundary;
	INIT_LIST_HEAD(&pool->chunks);
	INIT_LIST_HEAD(&pool->pools);
	spin_lock_init(&pool->lock);
	if (register_pool(pool)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

void dma_pool_destroy(dma_pool* pool)
{
	if (!pool)
		return;
	unregister_pool(pool);
	bool busy;
	{
		SpinIrqSaveGuard g(pool->lock);
		busy = pool->block_used != 0;
	}
	// Blocks still in use may still be written by the device: their
	// buffers are left allocated.
	if (busy)
		dev_err(pool->dev, "%s %s busy\n", "dma_pool_destroy", pool->name);
	dma_chunk* chunk;
	dma_chunk* tmp;
	list_for_each_entry_safe(chunk, tmp, &pool->chunks, link) {
		if (!busy)
			dma_free_attrs(pool->dev, pool->chunk_size, chunk->cpu_addr, chunk->bus_addr, 0);
		kfree(chunk);
	}
	kfree(pool);
}

void* dma_pool_alloc(dma_pool* pool, gfp_t gfp, dma_addr_t* bus)
{
	dma_block* b;
	{
		SpinIrqSaveGuard g(pool->lock);
		b = pop_block(pool);
	}
	if (!b)
		b = grow_and_pop(pool, gfp);
	if (!b)
		return nullptr;
	*bus = b->bus;
	if (init_on_alloc || (gfp & __GFP_ZERO))
		memset(b, 0, pool->size);
	return b;
}

void dma_pool_free(dma_pool* pool, void* block, dma_addr_t bus)
{
	auto* b = static_cast<dma_block*>(block);
	SpinIrqSaveGuard g(pool->lock);
	if (init_on_free)
		memset(b, 0, pool->size);
	b->next = pool->free_blocks;
	b->bus = bus;
	pool->free_blocks = b;
	pool->block_used--;
}

// ---- managed pools -----------------------------------------------------------

namespace {

void dmam_pool_release(device*, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }

int dmam_pool_match(device*, void* res, void* match_data) { return *static_cast<dma_pool**>(res) == match_data; }

} // namespace

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
	auto* res = static_cast<dma_pool**>(
		__devres_alloc_node(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL, NUMA_NO_NODE, "dmam_pool_release"));
	if (!res)
		return nullptr;
	dma_pool* pool = dma_pool_create(name, dev, size, align, boundary);
	if (!pool) {
		devres_free(res);
		return nullptr;
	}
	*res = pool;
	devres_add(dev, res);
	return pool;
}

void dmam_pool_destroy(dma_pool* pool)
{
	WARN_ON(devres_release(pool->dev, dmam_pool_release, dmam_pool_match, pool));
}

} // namespace tarvo
