// Captures what a block of code warns: the number of warning traps raised
// and the text printed before them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tarvo_host.h"

namespace tarvo_host {

// Live per-CPU allocations (host per-CPU area).
long live_percpu_allocations();

} // namespace tarvo_host

class WarnCapture {
public:
	WarnCapture() : before_(tarvo_host::warnings()) { testing::internal::CaptureStderr(); }
	~WarnCapture()
	{
		if (!done_)
			finish();
	}
	WarnCapture(const WarnCapture&) = delete;
	WarnCapture& operator=(const WarnCapture&) = delete;

	// Stops capturing; returns the text.
	std::string finish()
	{
		done_ = true;
		text_ = testing::internal::GetCapturedStderr();
		count_ = tarvo_host::warnings() - before_;
		return text_;
	}
	long count() const { return count_; }
	const std::string& text() const { return text_; }

private:
	long before_;
	long count_ = 0;
	bool done_ = false;
	std::string text_;
};

// Finishes the capture and checks that exactly `n` warnings were raised
// and the text contains `needle`.
inline void expect_warned(WarnCapture& w, long n, const std::string& needle)
{
	w.finish();
	EXPECT_EQ(w.count(), n) << w.text();
	if (!needle.empty()) {
		EXPECT_NE(w.text().find(needle), std::string::npos) << "missing \"" << needle << "\" in:\n" << w.text();
	}
}
