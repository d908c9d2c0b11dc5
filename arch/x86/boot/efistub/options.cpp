// Parsing of the stub's options, with the library's command-line tokeniser.
#include "options.h"
#include "stub.h"

#include "../compressed/boot_string.h"

#include <tarvo/cmdline.h>
#include <tarvo/string_helpers.h>

namespace tarvo::efi {

stub_options stub_opts = {LOGLEVEL_DEFAULT, false, false, false, 0, {}};

namespace {

constexpr u64 OPTIONS_MAX = 2047;

// The comma-separated value of "efi=".
void parse_efi_list(const char* list)
{
	stub_opts.nochunk = option_list_contains(list, "nochunk");
	if (option_list_contains(list, "disable_early_pci_dma"))
		stub_opts.early_pci_dma_disabled = true;
	if (option_list_contains(list, "no_disable_early_pci_dma"))
		stub_opts.early_pci_dma_disabled = false;
	if (option_list_contains(list, "debug"))
		stub_opts.loglevel = LOGLEVEL_DEBUG;
}

void apply_option(const char* param, const char* val)
{
	if (!boot::strcmp(param, "quiet")) {
		stub_opts.loglevel = LOGLEVEL_QUIET;
	} else if (!boot::strcmp(param, "noinitrd")) {
		stub_opts.noinitrd = true;
	} else if (!val) {
		return; // the remaining options need a value
	} else if (!boot::strcmp(param, "mem_encrypt")) {
		if (option_list_contains(val, "on"))
			stub_opts.mem_encrypt = 1;
		else if (option_list_contains(val, "off"))
			stub_opts.mem_encrypt = -1;
	} else if (!boot::strcmp(param, "efi")) {
		parse_efi_list(val);
	} else if (!boot::strcmp(param, "video") && !boot::strncmp(val, "efifb:", 6)) {
		parse_efifb_option(val + 6);
	}
}

} // namespace

bool option_list_contains(const char* list, const char* word) { return option_list_has(list, word); }

efi_status parse_stub_options(const char* cmdline)
{
	if (!cmdline)
		return EFI_SUCCESS;
	char* copy;
	efi_status status = allocate_pool(EFI_LOADER_DATA, OPTIONS_MAX + 1, reinterpret_cast<void**>(&copy));
	if (efi_failed(status))
		return status;
	u64 n = boot::strnlen(cmdline, OPTIONS_MAX);
	__builtin_memcpy(copy, cmdline, n);
	copy[n] = '\0';

	char* str = skip_spaces(copy);
	while (*str) {
		char *param, *val;
		str = next_arg(str, &param, &val);
		if (!val && !boot::strcmp(param, "--"))
			break;
		apply_option(param, val);
	}
	free_pool(copy);
	return EFI_SUCCESS;
}

} // namespace tarvo::efi
