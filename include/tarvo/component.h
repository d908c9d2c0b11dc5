// Component aggregates: an aggregate driver starts only when every
// component its match list names has registered; removing any piece takes
// the aggregate down again.
#pragma once

#include <tarvo/device.h>

namespace tarvo {

struct component_match;

struct component_ops {
	int (*bind)(device* comp, device* master, void* master_data);
	void (*unbind)(device* comp, device* master, void* master_data);
};

struct component_master_ops {
	int (*bind)(device* master);
	void (*unbind)(device* master);
};

// Building a match list on the parent (errors surface at registration).
void component_match_add_release(device* parent, component_match** matchptr,
				 void (*release)(device* parent, void* data),
				 int (*compare)(device* dev, void* data), void* compare_data);
void component_match_add_typed(device* parent, component_match** matchptr,
			       int (*compare_typed)(device* dev, int subcomponent, void* data), void* compare_data);
inline void component_match_add(device* parent, component_match** matchptr, int (*compare)(device*, void*),
				void* compare_data)
{
	component_match_add_release(parent, matchptr, nullptr, compare, compare_data);
}

[[nodiscard]] int component_master_add_with_match(device* parent, const component_master_ops* ops,
						  component_match* match);
void component_master_del(device* parent, const component_master_ops* ops);
[[nodiscard]] int component_add(device* dev, const component_ops* ops);
[[nodiscard]] int component_add_typed(device* dev, const component_ops* ops, int subcomponent);
void component_del(device* dev, const component_ops* ops);
// From the aggregate's bind and unbind only (the component lock is held).
[[nodiscard]] int component_bind_all(device* parent, void* data);
void component_unbind_all(device* parent, void* data);

[[nodiscard]] int component_compare_dev(device* dev, void* data);
[[nodiscard]] int component_compare_dev_name(device* dev, void* data);

} // namespace tarvo
