// "dev/hpet/max-user-freq": the highest interrupt rate an unprivileged
// user of /dev/hpet may ask for.
#include <tarvo/sysctl.h>

#include "hpet_internal.h"

namespace tarvo {

namespace {

const sysctl_table_entry hpet_table[] = {
	{"max-user-freq", &hpet_max_user_freq, sizeof(int), 0644, proc_dointvec},
};

} // namespace

void hpet_sysctl_register() { register_sysctl_init("dev/hpet", hpet_table); }

} // namespace tarvo
