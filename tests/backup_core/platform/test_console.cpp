#include <gtest/gtest.h>

#include <string>

#include "backup_core/platform/console.hpp"

namespace vdr {
namespace {

TEST(ConsoleLine, EscapesControlCharactersAndKeepsText) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are cut in two because a hex escape takes in every hex digit after it: "\x7fb"
    // would be one escape, not DEL and b. The NUL case gives its length, as a plain C string would
    // end after the a.
    const Case cases[] = {
        {"plain", "[RESTORE_V2] START", "[RESTORE_V2] START"},
        {"accents kept", "Créé le : é à ü € 𝄞", "Créé le : é à ü € 𝄞"},
        {"escape sequence", "last=\x1b[2J\x1b]0;pwned\x07.txt",
         "last=\\x1b[2J\\x1b]0;pwned\\x07.txt"},
        {"line breaks and tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL",
         "a\x7f"
         "b",
         "a\\x7fb"},
        {"C1 as UTF-8 (CSI)",
         "a\xc2\x9b"
         "31m",
         "a\\xc2\\x9b31m"},
        {"no-break space kept",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"lone C1 byte",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"continuation bytes of valid text kept", "\xe2\x80\x99\xf0\x9f\x98\x80",
         "\xe2\x80\x99\xf0\x9f\x98\x80"},
        {"backslash kept", "x\\y", "x\\y"},
        {"right-to-left override",
         "txt.\xe2\x80\xae"
         "exe",
         "txt.\\u202e"
         "exe"},
        {"isolates and marks",
         "\xe2\x81\xa6"
         "a\xe2\x81\xa9"
         "b\xe2\x80\x8f"
         "c\xd8\x9c",
         "\\u2066a\\u2069b\\u200fc\\u061c"},
        {"neighbours of the bidi characters kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xd8\x9b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_control_characters(c.in), c.out);
        ScopedConsoleCapture capture;
        console_line(c.in);
        // One line even for "a\nb\rc\td", whose line breaks are printed escaped.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0], c.out);
    }
}

}  // namespace
}  // namespace vdr
