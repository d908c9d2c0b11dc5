// What the kernel prints while an object of this class lives: a console
// that appends every line to a string.
#pragma once

#include <string>

#include <tarvo/console.h>
#include <tarvo/string.h>

class LogCapture {
public:
	LogCapture()
	{
		text_ref().clear();
		con_ = tarvo::console{};
		tarvo::strcpy(con_.name, "x86mm");
		con_.write = [](tarvo::console*, const char* text, tarvo::u32 len) { text_ref().append(text, len); };
		con_.index = -1;
		tarvo::register_console(&con_);
		text_ref().clear(); // the replayed log
	}
	~LogCapture() { (void)tarvo::unregister_console(&con_); }
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;
	const std::string& text() const { return text_ref(); }
	bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
	static std::string& text_ref()
	{
		static std::string s;
		return s;
	}
	tarvo::console con_;
};
