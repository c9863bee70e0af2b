// Removal of terminal control sequences from text that is shown to users.
//
// Agents write coloured, cursor-moving or title-setting output to standard error when
// they think a terminal is watching. That text ends up in error messages and tails, where
// the sequences are noise at best; printed to a terminal they would recolour it, move
// the cursor, set its title or hide what follows.
#pragma once

#include <string>
#include <string_view>

namespace velquin {

// `text` (UTF-8) without:
//  - control sequences: ESC [ or C1 CSI (U+009B), parameter and intermediate bytes
//    (0x20-0x3F), then a final byte (0x40-0x7E);
//  - control strings: ESC ] (OSC), ESC P (DCS), ESC X (SOS), ESC ^ (PM), ESC _ (APC), or
//    their C1 forms, up to and including BEL or ST (ESC \ or U+009C);
//  - other escape sequences: ESC, intermediate bytes (0x20-0x2F), a final byte
//    (0x30-0x7E), such as ESC 7, ESC c or ESC ( B;
//  - any other C1 control (U+0080-U+009F) and any lone ESC.
// A malformed sequence ends at the first byte that cannot belong to it, and that byte is
// kept, so a newline and the text after it survive. An unterminated control string
// runs to the end of the text, as a terminal would swallow it; an ESC inside one ends
// it. Everything else, other control characters included, is kept as it is.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace velquin
