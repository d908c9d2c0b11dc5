// The stub's seams in host tests and the common fixture.
#include "stub_fixture.h"

#include "../boot/seams.h"

namespace efi_test {

fake_tdx tdx;

void StubTest::SetUp()
{
	fw = &firmware;
	stub = {};
	stub.systab = &firmware.systab;
	stub.image = reinterpret_cast<efi_handle>(0x1000);
	stub_opts = {LOGLEVEL_DEFAULT, false, false, false, 0, {}};
	unaccepted_table = nullptr;
	tdx = {};
	boot_test::reset_console();
}

void StubTest::TearDown() { fw = nullptr; }

} // namespace efi_test

namespace tarvo::efi {

bool cpu_is_tdx_guest() { return efi_test::tdx.guest; }

u64 tdcall(u64 leaf, tdx_module_args* args)
{
	efi_test::tdx.calls.push_back({leaf, args->rcx});
	if (leaf == TDG_MEM_PAGE_ACCEPT && efi_test::tdx.refuse_level[args->rcx & 7])
		return 1;
	if (leaf == TDG_VP_VMCALL)
		args->r10 = 0;
	return 0;
}

} // namespace tarvo::efi
