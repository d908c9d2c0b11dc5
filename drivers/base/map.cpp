// Device-number maps: 255 buckets by major number, each sorted by range,
// narrowest first, and ending in the owner's default probe for all numbers.
#include <tarvo/errno.h>
#include <tarvo/kobj_map.h>
#include <tarvo/seams/module.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

constexpr unsigned int MAP_BUCKETS = 255;

struct probe_entry {
	probe_entry* next;
	dev_t dev;
	unsigned long range;
	module* owner;
	kobj_probe_t get;
	kobj_lock_t lock;
	void* data;
};

bool owner_get(module* owner) { return !owner || !try_module_get || try_module_get(owner); }

void owner_put(module* owner)
{
	if (owner && module_put)
		module_put(owner);
}

} // namespace

struct kobj_map {
	probe_entry* probes[MAP_BUCKETS];
	mutex* lock;
	unsigned long generation; // under lock: bumped by every kobj_map_add
};

kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock)
{
	auto* p = static_cast<kobj_map*>(kzalloc(sizeof(kobj_map), GFP_KERNEL));
	auto* base = static_cast<probe_entry*>(kzalloc(sizeof(probe_entry), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	*base = {nullptr, 1, ~0ul, nullptr, base_probe, nullptr, nullptr};
	for (probe_entry*& bucket : p->probes)
		bucket = base;
	p->lock = lock;
	return p;
}

static unsigned int majors_touched(dev_t dev, unsigned long range)
{
	const unsigned long n = MAJOR(static_cast<dev_t>(dev + range - 1)) - MAJOR(dev) + 1;
	return n > MAP_BUCKETS ? MAP_BUCKETS : static_cast<unsigned int>(n);
}

int kobj_map_add(kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t probe,
		 kobj_lock_t lock, void* data)
{
	const unsigned int n = majors_touched(dev, range);
	auto* p = static_cast<probe_entry*>(kmalloc_array(n, sizeof(probe_entry), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		p[i] = {nullptr, dev, range, owner, probe, lock, data};
	MutexGuard guard(*domain->lock);
	domain->generation++;
	const unsigned int first = MAJOR(dev);
	for (unsigned int i = 0; i < n; i++) {
		probe_entry** s = &domain->probes[(first + i) % MAP_BUCKETS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}

void kobj_unmap(kobj_map* domain, dev_t dev, unsigned long range)
{
	const unsigned int n = majors_touched(dev, range);
	const unsigned int first = MAJOR(dev);
	probe_entry* found = nullptr;
	{
		MutexGuard guard(*domain->lock);
		for (unsigned int i = 0; i < n; i++) {
			for (probe_entry** s = &domain->probes[(first + i) % MAP_BUCKETS]; *s; s = &(*s)->next) {
				probe_entry* p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	kfree(found);
}

// A probe that finds nothing may have mapped a narrower range meanwhile:
// the look-up starts over then, and only then (an unchanged map would
// give the same answer for ever).
kobject* kobj_lookup(kobj_map* domain, dev_t dev, int* index)
{
	for (;;) {
		unsigned long best = ~0ul;
		mutex_lock(domain->lock);
		const unsigned long generation = domain->generation;
		probe_entry* chosen = nullptr;
		kobj_probe_t probe = nullptr;
		void* data = nullptr;
		module* owner = nullptr;
		for (probe_entry* p = domain->probes[MAJOR(dev) % MAP_BUCKETS]; p; p = p->next) {
			if (p->dev > dev || p->dev + p->range - 1 < dev)
				continue;
			if (p->range - 1 >= best)
				break;
			if (!owner_get(p->owner))
				continue;
			best = p->range - 1;
			*index = static_cast<int>(dev - p->dev);
			if (p->lock && p->lock(dev, p->data) < 0) {
				owner_put(p->owner);
				continue;
			}
			chosen = p;
			probe = p->get;
			data = p->data;
			owner = p->owner;
			break;
		}
		mutex_unlock(domain->lock);
		if (!chosen)
			return nullptr;
		kobject* kobj = probe(dev, index, data);
		owner_put(owner);
		if (kobj)
			return kobj;
		MutexGuard guard(*domain->lock);
		if (domain->generation == generation)
			return nullptr;
	}
}

} // namespace tarvo
