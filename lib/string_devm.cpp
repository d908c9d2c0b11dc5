// Arrays of generated names owned by a device, freed when it goes away.
#include <tarvo/devres.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

struct strarray_resource {
	char** array;
	size_t n;
};

void devm_kfree_strarray(device* dev, void* res)
{
	auto* r = static_cast<strarray_resource*>(res);
	kfree_strarray(r->array, r->n);
}

} // namespace

char** devm_kasprintf_strarray(device* dev, const char* prefix, size_t n)
{
	auto* r = static_cast<strarray_resource*>(
		__devres_alloc_node(devm_kfree_strarray, sizeof(strarray_resource), GFP_KERNEL, -1, "devm_kfree_strarray"));
	if (!r)
		return ERR_PTR<char*>(-ENOMEM);
	r->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
	if (!r->array) {
		devres_free(r);
		return ERR_PTR<char*>(-ENOMEM);
	}
	r->n = n;
	devres_add(dev, r);
	return r->array;
}

} // namespace tarvo
