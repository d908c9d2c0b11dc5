// Text search registry, configuration set-up and the linear-data driver.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/textsearch.h>

namespace tarvo {

namespace {

DEFINE_SPINLOCK(ts_mod_lock); // guards ts_ops changes
LIST_HEAD(ts_ops);

bool same_name(const char* a, const char* b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

bool provider_get(module* mod) { return !mod || !try_module_get || try_module_get(mod); }

void provider_put(module* mod)
{
	if (mod && module_put)
		module_put(mod);
}

// The first algorithm of that name, with a reference on its provider; none
// when that reference cannot be had (the search stops there).
search_algo* lookup_ts_algo(const char* name)
{
	RcuReadGuard rcu;
	search_algo* o;
	list_for_each_entry_rcu(o, &ts_ops, list) {
		if (same_name(name, o->algo_name))
			return provider_get(o->provider) ? o : nullptr;
	}
	return nullptr;
}

struct ts_linear_state {
	unsigned int len;
	const void* data;
};

static_assert(sizeof(ts_linear_state) <= sizeof(search_state::cb));

unsigned int get_linear_data(unsigned int consumed, const u8** dst, search_config*, search_state* state)
{
	auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
	if (consumed < st->len) {
		*dst = static_cast<const u8*>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

int textsearch_register(search_algo* ops)
{
	if (!ops->algo_name || !ops->search || !ops->make_config || !ops->pattern_of || !ops->pattern_len_of)
		return -EINVAL;
	SpinGuard guard(ts_mod_lock);
	search_algo* o;
	list_for_each_entry(o, &ts_ops, list) {
		if (same_name(ops->algo_name, o->algo_name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(search_algo* ops)
{
	SpinGuard guard(ts_mod_lock);
	search_algo* o;
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

search_config* textsearch_prepare(const char* algo, const void* pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (len == 0)
		return ERR_PTR<search_config>(-EINVAL);
	search_algo* ops = lookup_ts_algo(algo);
	if (!ops && (flags & search_autoload) && __request_module) {
		(void)__request_module(true, "ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<search_config>(-ENOENT);
	search_config* conf = ops->make_config(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		provider_put(ops->provider);
		return conf;
	}
	conf->algo = ops;
	return conf;
}

unsigned int textsearch_find_continuous(search_config* conf, search_state* state, const void* data,
					unsigned int len)
{
	auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
	conf->next_block = get_linear_data;
	st->data = data;
	st->len = len;
	state->position = 0;
	unsigned int ret = conf->algo->search(conf, state);
	if (conf->done)
		conf->done(conf, state);
	return ret;
}

void textsearch_destroy(search_config* conf)
{
	if (conf->algo) {
		if (conf->algo->teardown)
			conf->algo->teardown(conf);
		provider_put(conf->algo->provider);
	}
	kfree(conf);
}

} // namespace tarvo
