// Exception-table search over the kernel's, the modules' and the BPF
// programs' tables, and whether an address is kernel code. RCU always
// watches in this build (there is no context tracking yet), so the module
// and BPF lookups need no NMI-safe RCU section around them.
#include <tarvo/compiler.h>
#include <tarvo/extable.h>
#include <tarvo/seams/bpf.h>
#include <tarvo/seams/module.h>
#include <tarvo/start.h>

extern "C" char _stext[], _etext[], _sinittext[], _einittext[];
extern "C" tarvo::exception_table_entry __start___ex_table[], __stop___ex_table[];

namespace tarvo {

const exception_table_entry* search_exception_tables(unsigned long addr);

const exception_table_entry* extable_search_kernel(unsigned long addr) { return search_exception_tables(addr); }

const exception_table_entry* extable_search_all(unsigned long addr)
{
	const exception_table_entry* e = extable_search_kernel(addr);
	if (!e && search_module_extables)
		e = search_module_extables(addr);
	if (!e && search_bpf_extables)
		e = search_bpf_extables(addr);
	return e;
}

static bool in_range(unsigned long addr, const char* start, const char* end)
{
	return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

static bool in_init_text(unsigned long addr) { return in_range(addr, _sinittext, _einittext); }

bool addr_in_core_kernel_text(unsigned long addr)
{
	if (in_range(addr, _stext, _etext))
		return true;
	return READ_ONCE(system_state) <= SYSTEM_SCHEDULING && in_init_text(addr);
}

bool addr_is_kernel_text(unsigned long addr)
{
	if (addr_in_core_kernel_text(addr))
		return true;
	if (is_module_text_address && is_module_text_address(addr))
		return true;
	return is_bpf_text_address && is_bpf_text_address(addr);
}

bool addr_in_text_or_init_text(unsigned long addr) { return addr_is_kernel_text(addr) || in_init_text(addr); }

bool fn_ptr_in_kernel_text(void* fn)
{
	unsigned long addr = reinterpret_cast<unsigned long>(fn);
	return addr_in_core_kernel_text(addr) || (is_module_text_address && is_module_text_address(addr));
}

} // namespace tarvo
