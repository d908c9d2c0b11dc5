// "kernel/random": the generator's fixed sizes, the entropy credited so
// far, two settings kept for old tools (writes accepted and ignored), the
// boot id made once, and a fresh UUID on every read.
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/spinlock.h>
#include <tarvo/sprintf.h>
#include <tarvo/sysctl.h>
#include <tarvo/uuid.h>

#include "random_internal.h"

namespace tarvo {

namespace {

int pool_size = 256;
int write_wakeup_threshold = 256;
int urandom_min_reseed_secs = 60;
unsigned char boot_id[16];
DEFINE_SPINLOCK(boot_id_lock);

int read_only_int(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (write) {
		*pos += static_cast<s64>(*length);
		return 0;
	}
	return proc_dointvec(e, write, buffer, length, pos);
}

int entropy_avail(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	int credited = static_cast<int>(random_credited_bits());
	sysctl_table_entry local = *e;
	local.data = &credited;
	return proc_dointvec(&local, write, buffer, length, pos);
}

int uuid_read(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (write)
		return -EPERM;
	unsigned char fresh[16];
	const unsigned char* bytes = fresh;
	if (e->data) {
		spin_lock(&boot_id_lock);
		if (!boot_id[8])
			generate_random_uuid(boot_id);
		spin_unlock(&boot_id_lock);
		bytes = boot_id;
	} else {
		generate_random_uuid(fresh);
	}
	char text[37];
	snprintf(text, sizeof(text), "%pU", bytes);
	sysctl_table_entry local = *e;
	local.data = text;
	local.size = sizeof(text);
	return proc_dostring(&local, write, buffer, length, pos);
}

const sysctl_table_entry random_table[] = {
	{"poolsize", &pool_size, sizeof(int), 0444, proc_dointvec},
	{"entropy_avail", nullptr, sizeof(int), 0444, entropy_avail},
	{"write_wakeup_threshold", &write_wakeup_threshold, sizeof(int), 0644, read_only_int},
	{"urandom_min_reseed_secs", &urandom_min_reseed_secs, sizeof(int), 0644, read_only_int},
	{"boot_id", boot_id, 16, 0444, uuid_read},
	{"uuid", nullptr, 37, 0444, uuid_read},
};

int __init random_sysctl_init()
{
	register_sysctl_init("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctl_init);

} // namespace

} // namespace tarvo
