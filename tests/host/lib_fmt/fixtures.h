// Stand-ins for the services the formatter and its helpers read from other
// subsystems, and a capture of what they print.
#pragma once

#include <string>
#include <vector>

#include <tarvo/fmt_services.h>

namespace fmt_fixture {

// Bytes written to the fixture's sequential file.
std::string& seq_file_text();

// Records printed through _printk, in order.
std::vector<std::string>& printed();

// What the stand-ins answer.
struct services {
	bool hardirq = false;
	bool may_see_addresses = false;
	tarvo::module* module = nullptr;
	bool user_fault = false;
};
services& state();

// A directory entry / block device / clock / firmware node of the fixture.
struct dentry_rec {
	const dentry_rec* parent;
	const char* name;
};

struct file_rec {
	const dentry_rec* dentry;
};

// d_path of the fixture: the path is the name kept in the record.
struct path_rec {
	const char* name;
};

struct bdev_rec {
	const char* disk;
	unsigned int partno;
};

struct clk_rec {
	const char* name;
};

struct fwnode_rec {
	fwnode_rec* parent;
	const char* name;
	const char* prefix;
	int refs;
};

template <typename T, typename R>
const T* as(const R* r)
{
	return reinterpret_cast<const T*>(r);
}

} // namespace fmt_fixture

namespace fmt_fixture {

// tarvo::vsnprintf into a roomy buffer; checks that the result is the
// length stored.
std::string format(const char* fmt, ...);

} // namespace fmt_fixture

namespace fmt_fixture {

// Managed records of the fixture's devices, released in reverse order.
void release_device(tarvo::device* dev);

} // namespace fmt_fixture
