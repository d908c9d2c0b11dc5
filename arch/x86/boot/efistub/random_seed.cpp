// A random seed for the kernel: from the firmware's RNG, the "RandomSeed"
// variable and a boot loader's earlier seed table, joined in one table.
#include "guids.h"
#include "stub.h"

namespace tarvo::efi {

namespace {

constexpr u64 RNG_BYTES = 32;
constexpr u32 EARLIER_SEED_MAX = 512;
constexpr char16_t SEED_VARIABLE[] = u"RandomSeed";

struct seed_table {
	u32 size;
	u8 bits[];
};

efi_rng_protocol* locate_rng()
{
	void* p = nullptr;
	if (efi_failed(bs()->locate_protocol(&RNG_PROTOCOL_GUID, nullptr, &p)))
		return nullptr;
	return static_cast<efi_rng_protocol*>(p);
}

u64 seed_from_rng(efi_rng_protocol* rng, u8* out)
{
	efi_status status = rng->get_rng(rng, &RNG_ALGORITHM_RAW_GUID, RNG_BYTES, out);
	if (status == EFI_UNSUPPORTED)
		status = rng->get_rng(rng, nullptr, RNG_BYTES, out);
	return efi_failed(status) ? 0 : RNG_BYTES;
}

// The variable's bytes, which must not be used twice: a copy that cannot be
// deleted is wiped and not counted.
u64 seed_from_variable(u64 size, u8* out)
{
	u32 attr;
	if (efi_failed(rt()->get_variable(SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, &attr, &size, out)))
		return 0;
	if (efi_failed(rt()->set_variable(SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr))) {
		__builtin_memset(out, 0, size);
		return 0;
	}
	return size;
}

} // namespace

void install_random_seed()
{
	efi_rng_protocol* rng = locate_rng();
	u64 var_size = 0;
	if (rt()->get_variable(SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID, nullptr, &var_size, nullptr) !=
	    EFI_BUFFER_TOO_SMALL)
		var_size = 0;
	auto* earlier = static_cast<seed_table*>(find_config_table(RANDOM_SEED_TABLE_GUID));
	if (earlier && earlier->size > EARLIER_SEED_MAX)
		earlier = nullptr;
	if (!rng && !var_size)
		return;

	const u64 earlier_size = earlier ? earlier->size : 0;
	const u64 total = sizeof(seed_table) + (rng ? RNG_BYTES : 0) + var_size + earlier_size;
	seed_table* t;
	if (efi_failed(allocate_pool(EFI_ACPI_RECLAIM_MEMORY, total, reinterpret_cast<void**>(&t)))) {
		stub_warn("Failed to allocate memory for RNG seed.\n");
		return;
	}
	u64 n = rng ? seed_from_rng(rng, t->bits) : 0;
	if (var_size)
		n += seed_from_variable(var_size, t->bits + n);

	efi_status status = EFI_NOT_READY;
	if (n) {
		if (earlier)
			__builtin_memcpy(t->bits + n, earlier->bits, earlier_size);
		t->size = static_cast<u32>(n + earlier_size);
		status = bs()->install_configuration_table(&RANDOM_SEED_TABLE_GUID, t);
	}
	if (efi_failed(status)) {
		__builtin_memset(t, 0, total);
		free_pool(t);
		stub_warn("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
		if (earlier)
			stub_warn("Retaining bootloader-supplied seed only");
		return;
	}
	if (earlier) {
		__builtin_memset(earlier, 0, sizeof(*earlier) + earlier_size);
		free_pool(earlier);
	}
}

} // namespace tarvo::efi
