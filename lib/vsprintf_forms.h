// %p forms that live in files of their own.
#pragma once

#include <tarvo/fmt_services.h>

#include "vsprintf.h"

namespace tarvo {

char* emit_mac_address(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt);
char* emit_ip_address(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt);
char* emit_time(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt);
char* emit_flags(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt);
char* emit_resource(char* buf, char* end, const resource_range* res, format_spec spec, const char* fmt);

} // namespace tarvo
