// In-kernel tests, linked only into the test image. A test runs when its
// name is listed in "ktest=" on the command line.
#pragma once

#include <tarvo/printk.h>

namespace tarvo {
struct mount_view;
}

namespace tarvo::ktest {

struct test_case {
	const char* name;
	void (*run)();
};

// Records a failed expectation of the running test.
void fail(const char* file, int line, const char* condition);

// An internal mount of a registered file-system type (kern_unmount it),
// or an encoded error.
mount_view* mount_type(const char* type_name);

} // namespace tarvo::ktest

#define KTEST(test_name)                                                                            \
	static void ktest_body_##test_name();                                                       \
	__attribute__((section(".ktests"), used)) static const ::tarvo::ktest::test_case            \
		ktest_case_##test_name = { #test_name, ktest_body_##test_name };                    \
	static void ktest_body_##test_name()

#define KEXPECT(condition)                                                        \
	do {                                                                      \
		if (!(condition))                                                 \
			::tarvo::ktest::fail(__FILE__, __LINE__, #condition);     \
	} while (0)
