// Capabilities: numbers, sets, and the checks every privileged operation
// makes. There are no pluggable security modules and only the initial user
// namespace, so every decision is a test of the acting credentials' sets.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct cred;
struct task_struct;

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_IMMUTABLE = 9;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_MAC_OVERRIDE = 32;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_WAKE_ALARM = 35;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr int CAP_LAST_CAP = 40;
constexpr u64 CAP_FULL_SET = (1ULL << (CAP_LAST_CAP + 1)) - 1;
// What a file-system uid of 0 grants: chown, access overrides, owner
// override, set-id bits, immutable files, device nodes, access control.
constexpr u64 CAP_FS_SET = 0x10800021fULL;

[[nodiscard]] constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
[[nodiscard]] constexpr u64 cap_bit(int cap) { return 1ULL << cap; }
[[nodiscard]] constexpr bool cap_subset(u64 a, u64 b) { return (a & ~b) == 0; }

// Secure bits; each lock bit sits directly above the bit it freezes.
constexpr unsigned int SECBIT_NOROOT = 0x01;
constexpr unsigned int SECBIT_NO_SETUID_FIXUP = 0x04;
constexpr unsigned int SECBIT_KEEP_CAPS = 0x10;
constexpr unsigned int SECBIT_KEEP_CAPS_LOCKED = 0x20;
constexpr unsigned int SECBIT_NO_CAP_AMBIENT_RAISE = 0x40;
constexpr unsigned int SECURE_ALL_BITS = 0x55;
constexpr unsigned int SECURE_ALL_LOCKS = SECURE_ALL_BITS << 1;

// 0 when the credentials hold cap, else -EPERM.
[[nodiscard]] int cap_check(const cred* c, int cap);

// Whether the caller's subjective credentials hold the capability; a yes
// marks the task as having used privilege. An invalid number stops the
// kernel. The set-id form is the check of the set-id calls.
[[nodiscard]] bool capable(int cap);
[[nodiscard]] bool capable_setid(int cap);
// A task's objective credentials, without marking anything.
[[nodiscard]] bool has_capability(task_struct* task, int cap);

// The overcommit admin reserve's check: 0 when the caller holds the
// administration capability (not counted as use of privilege), else -EPERM.
[[nodiscard]] int cap_vm_enough_memory_admin();

// --- Rules consulted at fixed points: 0 or a negative error ----------------------

// How a set-id call changed the uids (the fix-up applied to the sets).
enum class setuid_kind : int { uid = 1, re = 2, res = 4, fs = 8 };
[[nodiscard]] int cap_rule_fix_setuid(cred* new_cred, const cred* old, int kind);
[[nodiscard]] int cap_rule_capset(cred* new_cred, const cred* old, u64 effective, u64 inheritable, u64 permitted);
[[nodiscard]] int cap_rule_settime();
[[nodiscard]] int cap_rule_safe_nice(task_struct* task);
[[nodiscard]] int cap_rule_mmap_addr(unsigned long addr);
// Tracing: target's sets against the caller's (file-system id mode 0x8
// compares with the effective set), else the tracing capability.
[[nodiscard]] int cap_rule_ptrace_access(task_struct* target, unsigned int mode);
[[nodiscard]] int cap_rule_traceme(task_struct* parent);
// prctl's capability options; -ENOSYS for any other option.
[[nodiscard]] long cap_rule_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
				  unsigned long arg5);

// --- File capabilities at exec --------------------------------------------------------

// The "security.capability" attribute as read from a file.
struct file_caps {
	u32 magic;
	u32 rootid;
	u64 permitted;
	u64 inheritable;
};
constexpr u32 VFS_CAP_REVISION_MASK = 0xff000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_REVISION_3 = 0x03000000;
constexpr unsigned int XATTR_CAPS_SZ_1 = 12;
constexpr unsigned int XATTR_CAPS_SZ_2 = 20;
constexpr unsigned int XATTR_CAPS_SZ_3 = 24;

// Decodes an attribute value of len bytes (len < 0: the read's error):
// 0 with caps filled, -ENODATA for none (absent, unsupported, or owned by
// a root id that is not ours), -EINVAL for a malformed value.
[[nodiscard]] int file_caps_decode(const void* value, long len, file_caps* caps);

// What exec tells the rule about the program and the caller.
struct exec_cap_request {
	const char* filename;
	long caps_len;		// the attribute read's result: bytes, or a negative error
	const void* caps_value; // the attribute bytes when caps_len > 0
	bool ignore_file_caps;	// set-id programs forbidden on the mount, or caps from elsewhere
	bool unsafe;		// shared state or a tracer the change must not leak to
	bool tracer_capable;	// not traced, or the tracer holds the tracing capability
	bool no_new_privs;
	// Results.
	bool secure_exec;
	bool clear_personality; // permitted grew: drop the risky personality bits
};
// Adjusts the credentials exec prepared (new_cred) from the caller's (old).
[[nodiscard]] int cap_rule_exec(exec_cap_request* req, cred* new_cred, const cred* old);

// --- Extended-attribute rules (capability_xattr.cpp) ---------------------------------

struct dentry;
struct inode;
struct mount_idmap;

// Setting or removing an attribute: names outside "security." pass; the
// file-capability attribute is checked when converted (set) or needs the
// set-file-capabilities capability over the inode (remove); other
// "security." names need the administration capability.
[[nodiscard]] int cap_rule_setxattr(dentry* d, const char* name);
[[nodiscard]] int cap_rule_removexattr(mount_idmap* idmap, dentry* d, const char* name);
// Whether the file carries a non-empty "security.capability".
[[nodiscard]] bool cap_attr_present(dentry* d);
// Removes it; a file system without attributes counts as success.
[[nodiscard]] int cap_attr_remove(mount_idmap* idmap, dentry* d);
// The exported form of "security." + name, into *buffer when alloc is set
// (kzalloc'd, the caller frees): its size, -EOPNOTSUPP for names this
// layer does not own, or an error.
[[nodiscard]] int cap_attr_getsecurity(mount_idmap* idmap, inode* ino, const char* name, void** buffer,
				       bool alloc);
// Checks a value user space writes as "security.capability" and converts
// it to the stored form; *value may be replaced by a kmalloc'd copy.
// The new size or an error.
[[nodiscard]] int cap_attr_convert(mount_idmap* idmap, dentry* d, const void** value, size_t size);

// capget/capset user records.
constexpr u32 CAP_VERSION_1 = 0x19980330;
constexpr u32 CAP_VERSION_2 = 0x20071026;
constexpr u32 CAP_VERSION_3 = 0x20080522;

} // namespace tarvo
