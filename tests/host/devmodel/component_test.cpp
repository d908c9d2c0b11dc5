// Component aggregates: bound once when the last component arrives, a
// component matching two entries bound once, taken down when a piece goes.
#include "devmodel_fixture.h"

#include <tarvo/component.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

struct Components : DevmodelFixture {};

std::string trace;

int comp_bind(device* comp, device*, void*) { return trace += "b:" + std::string(dev_name(comp)) + " ", 0; }
void comp_unbind(device* comp, device*, void*) { trace += "u:" + std::string(dev_name(comp)) + " "; }
const component_ops comp_ops = {comp_bind, comp_unbind};

int agg_bind(device* parent)
{
	trace += "B ";
	return component_bind_all(parent, nullptr);
}
void agg_unbind(device* parent)
{
	trace += "U ";
	component_unbind_all(parent, nullptr);
}
const component_master_ops agg_ops = {agg_bind, agg_unbind};

TEST_F(Components, AggregateBindsWhenTheLastComponentArrives)
{
	device* parent = root_device_register("agg");
	device* c1 = root_device_register("comp1");
	device* c2 = root_device_register("comp2");
	component_match* match = nullptr;
	component_match_add(parent, &match, component_compare_dev_name, const_cast<char*>("comp1"));
	component_match_add(parent, &match, component_compare_dev, c2);
	component_match_add(parent, &match, component_compare_dev_name, const_cast<char*>("comp2")); // a duplicate
	ASSERT_EQ(component_master_add_with_match(parent, &agg_ops, match), 0);
	EXPECT_EQ(component_add_typed(c1, &comp_ops, 0), -EINVAL);
	ASSERT_EQ(component_add(c1, &comp_ops), 0);
	EXPECT_EQ(trace, "");
	ASSERT_EQ(component_add(c2, &comp_ops), 0);
	EXPECT_EQ(trace, "B b:comp1 b:comp2 ");
	trace.clear();
	// A component leaving takes the aggregate down first.
	component_del(c2, &comp_ops);
	EXPECT_EQ(trace, "U u:comp2 u:comp1 ");
	trace.clear();
	ASSERT_EQ(component_add(c2, &comp_ops), 0);
	EXPECT_EQ(trace, "B b:comp1 b:comp2 ");
	trace.clear();
	component_master_del(parent, &agg_ops);
	EXPECT_EQ(trace, "U u:comp2 u:comp1 ");
	component_del(c1, &comp_ops);
	component_del(c2, &comp_ops);
	for (device* d : {c1, c2, parent})
		root_device_unregister(d);
}

} // namespace
