// Sorting and searching exception tables.
#include <tarvo/extable.h>
#include <tarvo/sort.h>

namespace tarvo {

namespace {

int cmp_ex_sort(const void* a, const void* b)
{
	unsigned long x = ex_insn_addr(static_cast<const exception_table_entry*>(a));
	unsigned long y = ex_insn_addr(static_cast<const exception_table_entry*>(b));
	return x > y ? 1 : (x < y ? -1 : 0);
}

// Exchanges two entries keeping their absolute targets: each relative
// distance changes by the distance between the two entries.
void swap_ex(void* a, void* b, int)
{
	auto* x = static_cast<exception_table_entry*>(a);
	auto* y = static_cast<exception_table_entry*>(b);
	int delta = static_cast<int>(reinterpret_cast<char*>(b) - reinterpret_cast<char*>(a));
	exception_table_entry tmp = *x;
	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->data = y->data;
	y->data = tmp.data;
}

} // namespace

void exception_table_sort(exception_table_entry* start, exception_table_entry* finish)
{
	sort(start, static_cast<size_t>(finish - start), sizeof(exception_table_entry), cmp_ex_sort, swap_ex);
}

const exception_table_entry* exception_table_search(const exception_table_entry* base, size_t num,
						    unsigned long value)
{
	size_t lo = 0, hi = num;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		unsigned long insn = ex_insn_addr(&base[mid]);
		if (value < insn)
			hi = mid;
		else if (value > insn)
			lo = mid + 1;
		else
			return &base[mid];
	}
	return nullptr;
}

} // namespace tarvo
