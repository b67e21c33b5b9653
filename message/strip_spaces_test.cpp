/*
 * Checks the stripping of text ends with a table of texts, characters and expected results, and
 * with a text that holds a zero byte.
 */
#include "message/strip_spaces.h"

#include <gtest/gtest.h>

namespace {

struct TStripCase {
    const char* text;
    char c;
    const char* want;
};

// Only the given character goes, only at the ends; tabs and inner runs stay.
const TStripCase kCases[] = {
    {"", ' ', ""},
    {"   ", ' ', ""},
    {"abc", ' ', "abc"},
    {"  a b  ", ' ', "a b"},
    {"\t a \t", ' ', "\t a \t"},
    {" \tx\t ", ' ', "\tx\t"},
    {"<<a>>", '<', "a>>"},
    {"::", ':', ""},
};

TEST(StripSpaces, TableOfCases) {
    for (const TStripCase& k : kCases) {
        EXPECT_EQ(StripChar(k.text, k.c), k.want) << "text \"" << k.text << "\" char '" << k.c << "'";
        if (k.c == ' ') {
            EXPECT_EQ(StripSpaces(k.text), k.want) << "text \"" << k.text << "\"";
        }
    }
}

// The explicit length 7 keeps the bytes after the zero, where a plain C string would end at "  a".
TEST(StripSpaces, KeepsEmbeddedNulBytes) {
    const std::string text("  a\0b  ", 7);
    EXPECT_EQ(StripSpaces(text), std::string("a\0b", 3));
}

}  // namespace
