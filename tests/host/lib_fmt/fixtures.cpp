#include "fixtures.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tarvo/devres.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>

using namespace fmt_fixture;

namespace fmt_fixture {

std::vector<std::string>& printed()
{
	static std::vector<std::string> v;
	return v;
}

std::string& seq_file_text()
{
	static std::string s;
	return s;
}

services& state()
{
	static services s;
	return s;
}

} // namespace fmt_fixture

namespace tarvo {

int _printk(const char* format, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, format);
	int n = vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	printed().emplace_back(buf);
	return n;
}

// Days from 1970-01-01 to a civil date, inverted (proleptic Gregorian).
void time64_to_tm(time64_t totalsecs, int offset, tm* result)
{
	long long secs = totalsecs + offset;
	long long days = secs / 86400;
	long long rem = secs % 86400;
	if (rem < 0) {
		rem += 86400;
		days--;
	}
	result->tm_hour = static_cast<int>(rem / 3600);
	result->tm_min = static_cast<int>(rem % 3600 / 60);
	result->tm_sec = static_cast<int>(rem % 60);
	long long z = days + 719468;
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	long long doe = z - era * 146097;
	long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long long y = yoe + era * 400;
	long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long long mp = (5 * doy + 2) / 153;
	long long d = doy - (153 * mp + 2) / 5 + 1;
	long long m = mp < 10 ? mp + 3 : mp - 9;
	y += m <= 2;
	result->tm_mday = static_cast<int>(d);
	result->tm_mon = static_cast<int>(m - 1);
	result->tm_year = static_cast<long>(y - 1900);
}

bool in_hardirq() { return state().hardirq; }
bool in_nmi() { return false; }
bool in_serving_softirq() { return false; }
bool current_may_see_kernel_addresses() { return state().may_see_addresses; }
module* module_owning_address(unsigned long addr) { return state().module; }

const dentry* dentry_parent(const dentry* d)
{
	return reinterpret_cast<const dentry*>(reinterpret_cast<const dentry_rec*>(d)->parent);
}

const char* dentry_name(const dentry* d) { return reinterpret_cast<const dentry_rec*>(d)->name; }

const dentry* file_dentry(const file* f)
{
	return reinterpret_cast<const dentry*>(reinterpret_cast<const file_rec*>(f)->dentry);
}

// A file's path record sits right after its directory entry pointer.
const path* file_path(const file* f)
{
	return reinterpret_cast<const path*>(reinterpret_cast<const char*>(f) + sizeof(const dentry_rec*));
}

char* d_path(const path* p, char* buf, int buflen)
{
	const char* name = reinterpret_cast<const path_rec*>(p)->name;
	int len = static_cast<int>(std::strlen(name)) + 1;
	if (len > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	std::memcpy(buf + buflen - len, name, static_cast<size_t>(len));
	return buf + buflen - len;
}

// Moves the name to s with the listed characters as octal escapes; null
// when the moved text would overrun the part not yet moved.
char* mangle_path(char* s, const char* p, const char* esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!std::strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*s++ = static_cast<char>('0' + ((c & 070) >> 3));
			*s++ = static_cast<char>('0' + (c & 07));
		}
	}
	return nullptr;
}

int seq_write(seq_file* m, const void* data, size_t len)
{
	seq_file_text().append(static_cast<const char*>(data), len);
	return 0;
}

const char* bdev_disk_name(const block_device* b) { return reinterpret_cast<const bdev_rec*>(b)->disk; }
unsigned int bdev_partno(const block_device* b) { return reinterpret_cast<const bdev_rec*>(b)->partno; }
const char* __clk_get_name(const clk* c) { return reinterpret_cast<const clk_rec*>(c)->name; }

const char* fwnode_get_name(const fwnode_handle* n) { return reinterpret_cast<const fwnode_rec*>(n)->name; }
const char* fwnode_get_name_prefix(const fwnode_handle* n) { return reinterpret_cast<const fwnode_rec*>(n)->prefix; }

unsigned int fwnode_count_parents(const fwnode_handle* n)
{
	unsigned int count = 0;
	for (auto* r = reinterpret_cast<const fwnode_rec*>(n)->parent; r; r = r->parent)
		count++;
	return count;
}

fwnode_handle* fwnode_get_nth_parent(fwnode_handle* n, unsigned int depth)
{
	auto* r = reinterpret_cast<fwnode_rec*>(n);
	while (depth--)
		r = r->parent;
	r->refs++;
	return reinterpret_cast<fwnode_handle*>(r);
}

void fwnode_handle_put(fwnode_handle* n) { reinterpret_cast<fwnode_rec*>(n)->refs--; }

void get_random_bytes(void* buf, size_t len) { std::memset(buf, 0x5a, len); }

// User memory is ordinary memory here; a fault can be requested.
unsigned long _copy_from_user(void* to, const void* from, unsigned long n)
{
	if (state().user_fault)
		return n;
	std::memcpy(to, from, n);
	return 0;
}

unsigned long _copy_to_user(void* to, const void* from, unsigned long n)
{
	if (state().user_fault)
		return n;
	std::memcpy(to, from, n);
	return 0;
}

void* memdup_user_nul(const void* src, size_t len)
{
	if (state().user_fault)
		return ERR_PTR(-EFAULT);
	auto* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);
	std::memcpy(p, src, len);
	p[len] = '\0';
	return p;
}

} // namespace tarvo

namespace fmt_fixture {

std::string format(const char* fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	int n = tarvo::vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (static_cast<size_t>(n) != std::strlen(buf))
		return "<length " + std::to_string(n) + " for " + buf + ">";
	return buf;
}

} // namespace fmt_fixture

#include <map>

namespace {

struct devres_record {
	tarvo::dr_release_t release;
	alignas(16) unsigned char data[];
};

std::map<tarvo::device*, std::vector<devres_record*>>& devres_lists()
{
	static std::map<tarvo::device*, std::vector<devres_record*>> lists;
	return lists;
}

devres_record* record_of(void* res)
{
	return reinterpret_cast<devres_record*>(static_cast<unsigned char*>(res) - offsetof(devres_record, data));
}

} // namespace

namespace tarvo {

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char* name)
{
	auto* r = static_cast<devres_record*>(kzalloc(sizeof(devres_record) + size, gfp));
	if (!r)
		return nullptr;
	r->release = release;
	return r->data;
}

void devres_add(device* dev, void* res) { devres_lists()[dev].push_back(record_of(res)); }

void devres_free(void* res) { kfree(record_of(res)); }

} // namespace tarvo

namespace fmt_fixture {

void release_device(tarvo::device* dev)
{
	auto& list = devres_lists()[dev];
	for (auto it = list.rbegin(); it != list.rend(); ++it) {
		(*it)->release(dev, (*it)->data);
		tarvo::kfree(*it);
	}
	list.clear();
}

} // namespace fmt_fixture
