#include "app/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::app {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct SanitizeCase {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(SanitizeName, CleansWhiteSpaceAndInvisibleCharacters) {
  const SanitizeCase cases[] = {
      {"ascii spaces, tab, line feed, carriage return", "  Ana\t\nSilva\r", "Ana Silva"},
      {"no-break space becomes a space", "Ana\u00A0Silva", "Ana Silva"},
      {"zero-width space alone joins the words", "Ana\u200BSilva", "AnaSilva"},
      {"zero-width space between spaces leaves one", "Ana \u200B Silva", "Ana Silva"},
      {"leading right-to-left override", "\u202EAna", "Ana"},
      {"leading byte-order mark", "\uFEFFAna", "Ana"},
      {"NUL and BEL vanish",
       std::string("A\0n\x07"
                   "a",
                   5),
       "Ana"},
      {"only spaces and invisibles", " \t\u3000\u200B\uFEFF ", ""},
      {"empty", "", ""},
      {"soft hyphen and combining accent stay", "Jo\u00ADa\u0301o", "Jo\u00ADa\u0301o"},
      {"U+034F, private use and unassigned stay", "a\u034F\uE000\U000E0080b",
       "a\u034F\uE000\U000E0080b"},
      {"U+0085 is white space, not a dropped control", "a\u0085b", "a b"},
      {"other C1 controls are dropped", "a\u0080\u009Fb\x7F", "ab"},
      {"every white-space code point",
       "a\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
       "\u2009\u200A\u2028\u2029\u202F\u205F\u3000b",
       "a b"},
      {"each white-space code point separates words",
       "1\u16802\u20003\u200A4\u20285\u20296\u202F7\u205F8\u30009\v0", "1 2 3 4 5 6 7 8 9 0"},
      {"every dropped range",
       "a\u200B\u200C\u200D\u200E\u200F\u202A\u202B\u202C\u202D\u202E"
       "\u2060\u2061\u2062\u2063\u2064\u2065\u2066\u2067\u2068\u2069b",
       "ab"},
      {"neighbours of the dropped ranges stay", "\u200A\u2010\u2029\u202F\u205F\u206A\uFEFE\uFF00",
       "\u2010 \u206A\uFEFE\uFF00"},
      {"runs collapse inside", "Suporte   \t  1", "Suporte 1"},
      {"emoji stay", "\U0001F600 ok", "\U0001F600 ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_name(c.input), c.expected) << c.what;
  }
}

TEST(SanitizeName, ReplacesInvalidUtf8WithReplacementCharacter) {
  const SanitizeCase cases[] = {
      {"lone continuation byte", "a\x80z", "a\uFFFDz"},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong two-byte slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82z", "a\uFFFDz"},
      {"truncated four-byte sequence at the end", "a\xF0\x9F\x98", "a\uFFFD"},
      {"an encoded NUL is not a way around the drop list", "a\xC0\x80z", "a\uFFFD\uFFFDz"},
      {"valid sequence after an invalid one", "\xE2\xC3\xA9", "\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_name(c.input), c.expected) << c.what;
  }
}

TEST(ClipName, KeepsTheFirst64CodePointsWithoutTrimming) {
  const std::string letters100 = repeat("a", 100);
  EXPECT_EQ(clip_name(letters100), repeat("a", 64));

  const std::string cut_after_space = repeat("b", 63) + " " + repeat("c", 10);
  EXPECT_EQ(clip_name(cut_after_space), repeat("b", 63) + " ");

  EXPECT_EQ(clip_name("  short\tname "), "short name");
  EXPECT_EQ(clip_name(" \u200B "), "");

  // Counted in code points: 100 two-byte letters keep 64 letters (128 bytes).
  EXPECT_EQ(clip_name(repeat("\u00E9", 100)), repeat("\u00E9", 64));
  // The cut may separate a base letter from its combining mark.
  EXPECT_EQ(clip_name(repeat("x", 63) + "e\u0301"), repeat("x", 63) + "e");
  // Clipping happens after cleaning: dropped characters do not use up the length.
  EXPECT_EQ(clip_name(repeat("\u200B", 100) + repeat("d", 64)), repeat("d", 64));
}

TEST(ValidViewerName, AcceptsOneToFortyCodePointsAfterCleaning) {
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"one character", "x", "x"},
      {"forty letters", repeat("a", 40), repeat("a", 40)},
      {"forty letters with spaces around", "   " + repeat("a", 40) + "\t ", repeat("a", 40)},
      {"forty two-byte letters", repeat("\u00E7", 40), repeat("\u00E7", 40)},
      {"forty four-byte emoji", repeat("\U0001F600", 40), repeat("\U0001F600", 40)},
      {"empty", "", std::nullopt},
      {"only white space and invisibles", " \t\u200B\uFEFF", std::nullopt},
      {"forty-one letters", repeat("a", 41), std::nullopt},
      {"forty-one two-byte letters", repeat("\u00E7", 41), std::nullopt},
      {"forty-one emoji", repeat("\U0001F600", 41), std::nullopt},
      {"returned cleaned, not as typed", "  Suporte   1 ", "Suporte 1"},
      {"invisibles do not count", repeat("a", 40) + "\u200B\u200B", repeat("a", 40)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_viewer_name(c.input), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ondrel::app
