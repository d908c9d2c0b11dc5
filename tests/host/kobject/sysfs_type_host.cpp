// The host build of sysfs has no file layer to register its type with:
// mounting sysfs is covered by the guest tests (ktest=kernfs_*).
namespace tarvo {
int sysfs_register_type() { return 0; }
} // namespace tarvo
