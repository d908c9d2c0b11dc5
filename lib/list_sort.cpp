// Bottom-up merge sort of a linked list. Pending runs are kept as
// NULL-terminated forward lists on a stack threaded through the prev
// pointers; runs are sizes of powers of two and two runs of one size are
// merged only when a third would exist, so merges are at most 2:1
// unbalanced and comparisons stay close to the minimum.
#include <tarvo/list_sort.h>

namespace tarvo {

namespace {

// Merges two NULL-terminated runs; a comes first on ties (stability).
list_links* merge(void* priv, list_cmp_func_t cmp, list_links* a, list_links* b)
{
	list_links* head = nullptr;
	list_links** tail = &head;
	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

// The last merge also restores the prev links and closes the circle at head.
void merge_final(void* priv, list_cmp_func_t cmp, list_links* head, list_links* a, list_links* b)
{
	list_links* tail = head;
	unsigned char count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// The rest of the longer run; every 256 links give the caller a chance
	// to yield.
	do {
		if (!++count)
			cmp(priv, b, b);
		tail->next = b;
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

} // namespace

void list_sort(void* priv, list_links* head, list_cmp_func_t cmp)
{
	list_links* list = head->next;
	list_links* pending = nullptr;
	size_t count = 0; // elements moved to pending so far

	if (list == head->prev) // zero or one element
		return;

	head->prev->next = nullptr;

	do {
		size_t bits;
		list_links** tail = &pending;

		// Skip a run for each trailing 1 bit of count.
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		// Bits remain: merge the run found there with the one below it.
		if (bits) {
			list_links* a = *tail;
			list_links* b = a->prev;
			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		// The next element becomes a one-element run.
		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Merge everything pending, newest first (each older run first).
	list = pending;
	pending = pending->prev;
	for (;;) {
		list_links* next = pending->prev;
		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}

} // namespace tarvo
