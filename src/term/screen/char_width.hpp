// Column widths of characters after UAX #11 (East Asian Width): 2 for wide and
// fullwidth, 0 for combining, format and control characters, 1 for the rest.
#pragma once

namespace qel::term::width {

int of(char32_t c);

}  // namespace qel::term::width
