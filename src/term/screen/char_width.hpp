// Column widths of characters as the C library's wcwidth() gives them in a UTF-8
// locale (UAX #11 wide and fullwidth: 2; combining and format characters: 0), with
// controls 0 and anything unprintable 1.
#pragma once

namespace qel::term::width {

int of(char32_t c);

}  // namespace qel::term::width
