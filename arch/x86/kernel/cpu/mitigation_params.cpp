// The boot parameters of the mitigations: the global "mitigations=" switch
// and one parameter per vulnerability, each recording a request that the
// selection reads later.
#include <asm/cpu_bugs.h>
#include <asm/cpu_probe.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

enum : u32 { MITIGATIONS_OFF, MITIGATIONS_AUTO, MITIGATIONS_AUTO_NOSMT };
u32 mitigations_mode = MITIGATIONS_AUTO;

struct word_value {
	const char* word;
	u32 value;
};

// The value of `word` in a table; false when it is not there.
template <size_t N> bool lookup(const word_value (&table)[N], const char* word, u32* out)
{
	for (const word_value& w : table) {
		if (!strcmp(w.word, word)) {
			*out = w.value;
			return true;
		}
	}
	return false;
}

// Parameters that only matter on an affected CPU: accepted and ignored
// elsewhere.
bool unaffected(unsigned int bug_bit) { return !boot_cpu_has(bug_bit); }

int nospectre_v1(const char*)
{
	mit.spectre_v1 = 0;
	return 0;
}

int retbleed(const char* value)
{
	if (!value)
		return -EINVAL;
	static const word_value cmds[] = {{"off", 0}, {"auto", 1}, {"unret", 2}, {"ibpb", 3}, {"stuff", 4}};
	char token[32];
	while (*value) {
		size_t n = strcspn(value, ",");
		const size_t len = n < sizeof(token) - 1 ? n : sizeof(token) - 1;
		memcpy(token, value, len);
		token[len] = '\0';
		u32 cmd;
		if (lookup(cmds, token, &cmd))
			mit.cmd_retbleed = cmd;
		else if (!strcmp(token, "nosmt"))
			mit.nosmt_retbleed = true;
		else if (!strcmp(token, "force"))
			setup_force_cpu_cap(X86_BUG_RETBLEED);
		else
			pr_err("RETBleed: Ignoring unknown retbleed option (%s).", token);
		value += n;
		if (*value == ',')
			value++;
	}
	return 0;
}

int l1tf(const char* value)
{
	if (unaffected(X86_BUG_L1TF))
		return 0;
	if (!value)
		return -EINVAL;
	static const word_value modes[] = {{"off", 0},	       {"flush,nowarn", 1}, {"flush", 2},
					   {"flush,nosmt", 3}, {"full", 4},	    {"full,force", 5}};
	(void)lookup(modes, value, &mit.l1tf);
	return 0;
}

// The three buffer-clearing parameters share one form: "off", "full",
// "full,nosmt".
int clear_param(unsigned int bug_bit, const char* value, u32* mode, u32 full, bool* nosmt)
{
	if (unaffected(bug_bit))
		return 0;
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "off")) {
		*mode = 0;
	} else if (!strcmp(value, "full")) {
		*mode = full;
	} else if (!strcmp(value, "full,nosmt")) {
		*mode = full;
		*nosmt = true;
	}
	return 0;
}

int mds(const char* v) { return clear_param(X86_BUG_MDS, v, &mit.mds, 1, &mit.nosmt_mds); }
int taa(const char* v) { return clear_param(X86_BUG_TAA, v, &mit.taa, 2, &mit.nosmt_taa); }
int mmio(const char* v) { return clear_param(X86_BUG_MMIO_STALE_DATA, v, &mit.mmio, 2, &mit.nosmt_mmio); }

// A parameter that needs a value and matters only on an affected CPU,
// chosen from a table; unknown values change nothing.
template <size_t N> int affected_choice(unsigned int bug_bit, const char* value, const word_value (&table)[N], u32* out)
{
	if (!value)
		return -EINVAL;
	if (!unaffected(bug_bit))
		(void)lookup(table, value, out);
	return 0;
}

const word_value rfds_modes[] = {{"off", 0}, {"on", 1}};
int rfds(const char* value) { return affected_choice(X86_BUG_RFDS, value, rfds_modes, &mit.rfds); }

int srbds(const char* value)
{
	if (!value)
		return -EINVAL;
	if (unaffected(X86_BUG_SRBDS))
		return 0;
	mit.srbds_off = !strcmp(value, "off");
	return 0;
}

int l1d_flush(const char* value)
{
	if (value && !strcmp(value, "on"))
		mit.l1d_flush_on = true;
	return 0;
}

const word_value gds_modes[] = {{"off", 0}, {"force", 2}};
int gds(const char* value) { return affected_choice(X86_BUG_GDS, value, gds_modes, &mit.gds); }

int spectre_bhi(const char* value)
{
	if (!value)
		return -EINVAL;
	static const word_value modes[] = {{"off", 0}, {"on", 1}, {"vmexit", 2}};
	if (!lookup(modes, value, &mit.bhi))
		pr_err("Spectre V2 : Ignoring unknown spectre_bhi option (%s)", value);
	return 0;
}

int tsa(const char* value)
{
	if (!value)
		return -EINVAL;
	static const word_value modes[] = {{"off", 0}, {"on", 4}, {"user", 2}, {"vm", 3}};
	if (!lookup(modes, value, &mit.tsa))
		pr_err("Transient Scheduler Attacks: Ignoring unknown tsa=%s option.\n", value);
	return 0;
}

int srso(const char* value)
{
	if (!value)
		return -EINVAL;
	static const word_value cmds[] = {
		{"off", 0}, {"microcode", 1}, {"safe-ret", 2}, {"ibpb", 3}, {"ibpb-vmexit", 4}};
	if (!lookup(cmds, value, &mit.cmd_srso))
		pr_err("Speculative Return Stack Overflow: Ignoring unknown SRSO option (%s).", value);
	return 0;
}

int vmscape(const char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "off")) {
		mit.vmscape = 0;
	} else if (!strcmp(value, "ibpb")) {
		mit.vmscape = 2;
	} else if (!strcmp(value, "force")) {
		setup_force_cpu_cap(X86_BUG_VMSCAPE);
		mit.vmscape = 1;
	} else {
		pr_err("VMSCAPE: Ignoring unknown vmscape=%s option.\n", value);
	}
	return 0;
}

int its(const char* value)
{
	if (!value)
		return -EINVAL;
	pr_err("ITS: Mitigation disabled at compile time, ignoring option (%s)", value);
	return 0;
}

struct mitigation_param_entry {
	const char* name;
	int (*set)(const char* value);
};

const mitigation_param_entry mitigation_params[] = {
	{"nospectre_v1", nospectre_v1},
	{"retbleed", retbleed},
	{"l1tf", l1tf},
	{"mds", mds},
	{"tsx_async_abort", taa},
	{"mmio_stale_data", mmio},
	{"reg_file_data_sampling", rfds},
	{"srbds", srbds},
	{"l1d_flush", l1d_flush},
	{"gather_data_sampling", gds},
	{"spectre_bhi", spectre_bhi},
	{"tsa", tsa},
	{"spec_rstack_overflow", srso},
	{"vmscape", vmscape},
	{"indirect_target_selection", its},
};

} // namespace

int mitigation_param(const char* name, const char* value)
{
	for (const mitigation_param_entry& p : mitigation_params)
		if (!strcmp(p.name, name))
			return p.set(value);
	return -ENOENT;
}

int mitigations_param(const char* value)
{
	if (!value) {
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", "");
		return 0;
	}
	static const word_value modes[] = {{"off", MITIGATIONS_OFF}, {"auto", MITIGATIONS_AUTO},
					   {"auto,nosmt", MITIGATIONS_AUTO_NOSMT}};
	if (!lookup(modes, value, &mitigations_mode))
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", value);
	return 0;
}

bool cpu_mitigations_off() { return mitigations_mode == MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt() { return mitigations_mode == MITIGATIONS_AUTO_NOSMT; }

} // namespace tarvo
