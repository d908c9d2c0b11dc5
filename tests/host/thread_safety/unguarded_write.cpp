// Must not compile under the thread-safety check: a guarded counter written
// without its lock. Shows that the annotations reach the analysis (were the
// macros empty under clang, this file would compile and the test fail).
#include <tarvo/spinlock.h>

namespace {

tarvo::spinlock_t lock;
int count __guarded_by(lock);

} // namespace

void count_up_unlocked() { count++; }

void count_up_locked()
{
	tarvo::SpinIrqSaveGuard g(lock);
	count++;
}
