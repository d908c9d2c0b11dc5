#include <tarvo/sprintf.h>

#include "crc_transform.h"

namespace tarvo::crc_detail {

int transform_get(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, 4096, "fallback\n");
}

} // namespace tarvo::crc_detail
