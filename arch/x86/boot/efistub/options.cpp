// Parsing of the stub's options. The boot image cannot link the kernel's
// library, so the word splitter is its own.
#include "options.h"
#include "stub.h"

#include "../compressed/boot_string.h"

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

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char* skip_spaces(const char* s)
{
	while (is_space(*s))
		s++;
	return const_cast<char*>(s);
}

char* next_arg(char* args, char** param, char** val)
{
	bool in_quote = false, quoted = false;
	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	u64 i = 0, equals = 0;
	for (; args[i]; i++) {
		if (is_space(args[i]) && !in_quote)
			break;
		if (!equals && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}
	*param = args;
	*val = nullptr;
	if (equals) {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i && args[i - 1] == '"')
		args[i - 1] = '\0';
	if (args[i])
		args[i++] = '\0';
	return skip_spaces(args + i);
}

bool option_list_contains(const char* list, const char* word)
{
	const u64 len = boot::strlen(word);
	for (const char* p = list; *p;) {
		if (!boot::strncmp(p, word, len) && (p[len] == ',' || p[len] == '\0'))
			return true;
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
	return false;
}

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
