// Lock rules the compiler checks. Clang's thread-safety analysis reads these
// annotations (the host tests' clang job builds the annotated sources with
// -Wthread-safety as errors); other compilers see nothing.
//
//   spinlock_t lock;
//   int count __guarded_by(lock);          // read and written under lock
//   void push(pool* p) __requires(p->lock); // the caller holds p->lock
//
// A deliberate unlocked read (a hint that the locked test then decides) is
// written as a small function marked __no_thread_safety_analysis, with the
// reason beside it.
#pragma once

#if defined(__clang__)
#define __thread_safety_attr(x) __attribute__((x))
#else
#define __thread_safety_attr(x)
#endif

// A type that is a lock; name appears in the compiler's messages.
#define __capability(name) __thread_safety_attr(capability(name))
// A type whose objects hold a lock for their lifetime (scoped guards).
#define __scoped_capability __thread_safety_attr(scoped_lockable)
// Data read and written only with the lock held.
#define __guarded_by(lock) __thread_safety_attr(guarded_by(lock))
// Data reached through the pointer only with the lock held.
#define __pt_guarded_by(lock) __thread_safety_attr(pt_guarded_by(lock))
// Functions: called with the lock held; take it; drop it; take it when
// returning the given value; called without it.
#define __requires(...) __thread_safety_attr(requires_capability(__VA_ARGS__))
#define __acquires(...) __thread_safety_attr(acquire_capability(__VA_ARGS__))
#define __releases(...) __thread_safety_attr(release_capability(__VA_ARGS__))
#define __try_acquires(...) __thread_safety_attr(try_acquire_capability(__VA_ARGS__))
#define __excludes(...) __thread_safety_attr(locks_excluded(__VA_ARGS__))
// The lock primitives themselves, and documented unlocked reads.
#define __no_thread_safety_analysis __thread_safety_attr(no_thread_safety_analysis)
