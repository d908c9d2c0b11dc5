// File notification, epoll, file locks and directory notification, which do
// not exist yet. Weak references; absent, nobody is notified, no epoll set
// or lock refers to a file, and closing has nothing to clean up.
#pragma once

namespace tarvo {

struct file;
struct task_files;

// Close, access and modify events of an open file.
__attribute__((weak)) void notify_file_close(file* f);
__attribute__((weak)) void notify_file_access(file* f);
__attribute__((weak)) void notify_file_modify(file* f);
// Detaches a released file from every epoll set that watches it.
__attribute__((weak)) void epoll_file_released(file* f);
// Removes a released file's remaining locks and leases.
__attribute__((weak)) void locks_release_file(file* f);
// Close of one descriptor: the owner's POSIX locks and directory
// notifications on the file go.
__attribute__((weak)) void locks_remove_posix(file* f, task_files* owner);
__attribute__((weak)) void dir_notify_flush(file* f, task_files* owner);

// fcntl's lock commands over the 32-byte user lock record (already copied
// in), its lease commands and directory notification.
__attribute__((weak)) int fcntl_lock_query(file* f, unsigned int cmd, void* record);
__attribute__((weak)) int fcntl_lock_set(unsigned int fd, file* f, unsigned int cmd, void* record);
__attribute__((weak)) int lease_set_by_fd(unsigned int fd, file* f, int type);
__attribute__((weak)) int lease_get_type(file* f);
__attribute__((weak)) int dir_notify_request(unsigned int fd, file* f, unsigned int events);

} // namespace tarvo
