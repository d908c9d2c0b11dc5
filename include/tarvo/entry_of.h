// From an embedded container node back to the record that holds it, with
// the node's type checked against the member's at compile time.
//
// The containers' entry macros (list_entry, rb_entry...) use this form,
// which C++ accepts; <tarvo/container_of.h> relies on a C-only built-in.
#pragma once

#include <stddef.h>

namespace tarvo {

template <typename A, typename B> constexpr bool __entry_same = false;
template <typename A> constexpr bool __entry_same<A, A> = true;

template <typename Outer, typename Member, typename Node>
__attribute__((always_inline)) inline Outer* __entry_of(const Node* node, size_t offset)
{
	static_assert(__entry_same<const Node, const Member>, "entry_of: pointer does not match the member's type");
	return reinterpret_cast<Outer*>(reinterpret_cast<char*>(const_cast<Node*>(node)) - offset);
}

} // namespace tarvo

#define entry_of(ptr, type, member) \
	(::tarvo::__entry_of<type, __typeof__(((type*)0)->member)>((ptr), offsetof(type, member)))
