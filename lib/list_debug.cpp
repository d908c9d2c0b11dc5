// Reporters behind the inline list checks: name the first fault found as a
// warning and tell the caller to skip the change. Faults are reported every
// time; a list that keeps failing keeps being named.
#include <tarvo/bug.h>
#include <tarvo/list.h>

namespace tarvo {

namespace {

// A report is a warning without the cut-here line.
#define list_report(fmt, ...)                                                  \
	do {                                                                   \
		__warn_printk(fmt, ##__VA_ARGS__);                             \
		__WARN_FLAGS(BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE);           \
	} while (0)

} // namespace

__attribute__((cold)) noinline bool __list_add_valid_or_report(list_links* new_node, list_links* prev,
								list_links* next)
{
	if (!prev) {
		list_report("list_add corruption. prev is NULL.\n");
		return false;
	}
	if (!next) {
		list_report("list_add corruption. next is NULL.\n");
		return false;
	}
	// A poisoned neighbour (inserting next to a removed node) cannot be
	// followed: it would fault inside the reporter itself.
	if (!__list_link_usable(prev)) {
		list_report("list_add corruption. prev is poisoned (%px).\n", static_cast<void*>(prev));
		return false;
	}
	if (!__list_link_usable(next)) {
		list_report("list_add corruption. next is poisoned (%px).\n", static_cast<void*>(next));
		return false;
	}
	if (next->prev != prev) {
		list_report("list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
			    static_cast<void*>(prev), static_cast<void*>(next->prev), static_cast<void*>(next));
		return false;
	}
	if (prev->next != next) {
		list_report("list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
			    static_cast<void*>(next), static_cast<void*>(prev->next), static_cast<void*>(prev));
		return false;
	}
	if (new_node == prev || new_node == next) {
		list_report("list_add double add: new=%px, prev=%px, next=%px.\n", static_cast<void*>(new_node),
			    static_cast<void*>(prev), static_cast<void*>(next));
		return false;
	}
	return true;
}

__attribute__((cold)) noinline bool __list_del_entry_valid_or_report(list_links* entry)
{
	list_links* prev = entry->prev;
	list_links* next = entry->next;
	if (!next) {
		list_report("list_del corruption, %px->next is NULL\n", static_cast<void*>(entry));
		return false;
	}
	if (!prev) {
		list_report("list_del corruption, %px->prev is NULL\n", static_cast<void*>(entry));
		return false;
	}
	if (next == LIST_POISON1) {
		list_report("list_del corruption, %px->next is LIST_POISON1 (%px)\n", static_cast<void*>(entry),
			    static_cast<void*>(LIST_POISON1));
		return false;
	}
	if (prev == LIST_POISON2) {
		list_report("list_del corruption, %px->prev is LIST_POISON2 (%px)\n", static_cast<void*>(entry),
			    static_cast<void*>(LIST_POISON2));
		return false;
	}
	// The swapped poisons are not followed either.
	if (!__list_link_usable(prev) || !__list_link_usable(next)) {
		list_report("list_del corruption, %px has poisoned links (%px, %px)\n", static_cast<void*>(entry),
			    static_cast<void*>(next), static_cast<void*>(prev));
		return false;
	}
	if (prev->next != entry) {
		list_report("list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
			    static_cast<void*>(entry), static_cast<void*>(prev->next), static_cast<void*>(prev));
		return false;
	}
	if (next->prev != entry) {
		list_report("list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
			    static_cast<void*>(entry), static_cast<void*>(next->prev), static_cast<void*>(next));
		return false;
	}
	return true;
}

} // namespace tarvo
