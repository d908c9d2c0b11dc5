// The lock-function section: every spinlock and rwlock entry point and slow
// path lives in one stretch of text, so that in_lock_functions() can tell a
// program counter inside them from its callers.
#pragma once

#define LOCK_FUNCTION __attribute__((section("lock_text"))) noinline

extern "C" char __start_lock_text[];
extern "C" char __stop_lock_text[];
