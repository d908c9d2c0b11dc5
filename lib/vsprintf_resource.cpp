// %pR (decoded) and %pr (raw) resources: "[mem 0x...-0x... pref]".
#include "vsprintf_forms.h"

namespace tarvo {

namespace {

char* append(char* p, char* end, const char* s)
{
	format_spec kind = number_spec(10, -1, 0);
	kind.precision = 10;
	return emit_text_unchecked(p, end, s, kind);
}

} // namespace

char* emit_resource(char* buf, char* end, const resource_range* res, format_spec spec, const char* fmt)
{
	if (check_pointer_arg(&buf, end, res, spec))
		return buf;

	const format_spec io_spec = number_spec(16, 6, FMT_ALT | FMT_LOWER | FMT_ZEROPAD);
	const format_spec mem_spec = number_spec(16, 10, FMT_ALT | FMT_LOWER | FMT_ZEROPAD);
	const format_spec bus_spec = number_spec(16, 2, FMT_LOWER | FMT_ZEROPAD);
	const format_spec dec_spec = number_spec(10, -1, 0);
	const format_spec flag_spec = number_spec(16, -1, FMT_ALT | FMT_LOWER);

	char sym[128];
	char* send = sym + sizeof(sym) - 1;
	char* p = sym;
	bool decode = fmt[0] == 'R';
	const format_spec* specp;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = append(p, send, "io  ");
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = append(p, send, "mem ");
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = append(p, send, "irq ");
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = append(p, send, "dma ");
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = append(p, send, "bus ");
		specp = &bus_spec;
	} else {
		p = append(p, send, "??? ");
		specp = &mem_spec;
		decode = false;
	}

	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = append(p, send, "size ");
		p = emit_number(p, send, res->end - res->start + 1, *specp);
	} else {
		p = emit_number(p, send, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = emit_number(p, send, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = append(p, send, " 64bit");
		if (res->flags & IORESOURCE_PREFETCH)
			p = append(p, send, " pref");
		if (res->flags & IORESOURCE_WINDOW)
			p = append(p, send, " window");
		if (res->flags & IORESOURCE_DISABLED)
			p = append(p, send, " disabled");
	} else {
		p = append(p, send, " flags ");
		p = emit_number(p, send, res->flags, flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return emit_text_unchecked(buf, end, sym, spec);
}

} // namespace tarvo
