// Exception-table search and kernel text in the image: the kernel's table
// finds its own entries, and the initialisation text is core kernel text
// only until start-up has finished.
#include <tarvo/extable.h>
#include <tarvo/init.h>
#include <tarvo/start.h>

#include "ktest.h"

extern "C" tarvo::exception_table_entry __start___ex_table[], __stop___ex_table[];

namespace tarvo {
namespace {

__init noinline __used int init_only_function() { return 1; }

} // namespace

KTEST(wq_extable_text)
{
	KEXPECT(__stop___ex_table - __start___ex_table > 0);
	for (const exception_table_entry* e = __start___ex_table; e < __stop___ex_table; e++) {
		unsigned long insn = ex_insn_addr(e);
		KEXPECT(extable_search_all(insn) == e || ex_insn_addr(extable_search_all(insn)) == insn);
		KEXPECT(addr_is_kernel_text(insn) || addr_in_text_or_init_text(insn));
	}
	KEXPECT(!extable_search_kernel(reinterpret_cast<unsigned long>(&init_only_function) + 1));
	// In-kernel tests run among the initcalls: the initialisation text is
	// still kernel text; once start-up has finished it is not, but stays
	// text for saved start-up traces.
	KEXPECT(system_state == SYSTEM_SCHEDULING);
	unsigned long init_addr = reinterpret_cast<unsigned long>(&init_only_function);
	KEXPECT(addr_in_core_kernel_text(init_addr));
	WRITE_ONCE(system_state, SYSTEM_RUNNING);
	KEXPECT(!addr_in_core_kernel_text(init_addr));
	KEXPECT(!addr_is_kernel_text(init_addr));
	KEXPECT(addr_in_text_or_init_text(init_addr));
	WRITE_ONCE(system_state, SYSTEM_SCHEDULING);
	KEXPECT(fn_ptr_in_kernel_text(reinterpret_cast<void*>(&ktest_body_wq_extable_text)));
	KEXPECT(!addr_is_kernel_text(reinterpret_cast<unsigned long>(__start___ex_table)));
}

} // namespace tarvo
