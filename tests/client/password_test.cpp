/*
 * Checks the six-digit password generator against a brute-force copy of its rejection rules, then
 * checks digit grouping and the credentials text. password_from_draw maps each draw to a text or
 * to nothing. The generator tests replace the system random source through ScopedRandomSource,
 * either with scripted four-byte draws or with a failure.
 */
#include "ondrel/client/password.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>

#include "ondrel/client/texts.hpp"
#include "platform_seams.hpp"

namespace ondrel::client {
namespace {

// Zero-pads to six digits; the buffer holds six digits plus the terminator, so 517 becomes
// "000517".
std::string six_digits(std::uint32_t n) {
  char text[7];
  std::snprintf(text, sizeof text, "%06u", n);
  return text;
}

// The rules, written out once more per rule, to count what each one adds.
int first_rule_broken(const std::string& t) {
  // d(i) is the i-th digit counting from 1.
  auto d = [&](int i) { return t[static_cast<std::size_t>(i - 1)] - '0'; };
  bool all_equal = true, up = true, down = true;
  for (int i = 1; i < 6; ++i) {
    all_equal &= d(i + 1) == d(i);
    up &= d(i + 1) == d(i) + 1;
    down &= d(i + 1) == d(i) - 1;
  }
  // The first matching rule wins, so each count is only what a rule adds beyond the earlier ones;
  // 111111 fits every pattern but counts only as all equal.
  if (all_equal) return 0;
  if (up) return 1;
  if (down) return 2;
  if (d(1) == d(3) && d(3) == d(5) && d(2) == d(4) && d(4) == d(6)) return 3;
  if (d(1) == d(4) && d(2) == d(5) && d(3) == d(6)) return 4;
  if (d(1) == d(6) && d(2) == d(5) && d(3) == d(4)) return 5;
  if (d(1) == d(2) && d(3) == d(4) && d(5) == d(6)) return 6;
  return -1;
}

TEST(Password, RejectsExactly2900OfAllSixDigitTexts) {
  std::array<int, 7> added_by_rule{};
  int rejected = 0;
  for (std::uint32_t r = 0; r < 1000000; ++r) {
    const std::string text = six_digits(r);
    const auto password = password_from_draw(r);
    const int rule = first_rule_broken(text);
    EXPECT_EQ(password.has_value(), rule < 0) << text;
    if (password) {
      EXPECT_EQ(*password, text);
    } else {
      ++rejected;
      if (rule >= 0) ++added_by_rule[static_cast<std::size_t>(rule)];
    }
  }
  EXPECT_EQ(rejected, 2900);
  // abcabc has 1000 texts less the 10 all-equal ones, giving 990; abccba loses the 90 abaaba texts
  // already counted under abcabc, and aabbcc loses the 90 aabbaa ones counted under abccba,
  // leaving 900 each, for 2900 in all.
  EXPECT_EQ(added_by_rule, (std::array<int, 7>{10, 5, 5, 90, 990, 900, 900}));
}

// Draws below 4294000000, the largest multiple of a million that fits in 32 bits, are reduced
// modulo a million; larger draws give no text.
TEST(Password, DrawsAreReducedOnlyUpToTheLargestAcceptedValue) {
  const std::pair<std::uint32_t, std::optional<std::string>> cases[] = {
      {517, "000517"},
      {1000517, "000517"},
      {4293999999u, std::nullopt},  // 999999: all equal
      {4294000000u, std::nullopt},  // above the limit: drawn again, never reduced to 000000
      {4294000517u, std::nullopt},
      {4294967295u, std::nullopt},
      {123456, std::nullopt},
      {123457, "123457"},
      {890123, "890123"},  // 9 to 0 is no run
      {987654, std::nullopt},
      {210987, "210987"},
      {121212, std::nullopt},
      {123123, std::nullopt},
      {123321, std::nullopt},
      {112233, std::nullopt},
      {112234, "112234"},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(password_from_draw(r), expected) << r;
}

TEST(Password, GeneratorDrawsAgainUntilATextIsAccepted) {
  // Both of the first two draws are over the limit, 111111 is all equal, and 4000123457 reduces to
  // 123457, so four reads are made.
  std::deque<std::uint32_t> draws{4294000000u, 4294967295u, 111111, 4000123457u};
  int asked = 0;
  test::ScopedRandomSource scripted(
      [&](std::span<std::byte> out) -> std::expected<void, std::error_code> {
        EXPECT_EQ(out.size(), 4u);
        ++asked;
        std::memcpy(out.data(), &draws.front(), 4);
        draws.pop_front();
        return {};
      });
  EXPECT_EQ(generate_password(), "123457");
  EXPECT_EQ(asked, 4);
}

// Nothing is scripted here, so the platform source is used.
TEST(Password, SystemGeneratorGivesValidPasswords) {
  for (int i = 0; i < 1000; ++i) {
    auto password = generate_password();
    ASSERT_TRUE(password);
    ASSERT_EQ(password->size(), 6u);
    for (char c : *password) ASSERT_TRUE(c >= '0' && c <= '9');
    EXPECT_FALSE(is_guessable_password(*password));
  }
}

// The failing read makes the error text a fixed prefix followed by the system message for that
// error code.
TEST(Password, AFailingGeneratorGivesTheStoppingText) {
  test::ScopedRandomSource failing(
      [](std::span<std::byte>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::function_not_supported));
      });
  auto password = generate_password();
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().full_text(),
            "gerador aleatório do sistema indisponível: " +
                std::make_error_code(std::errc::function_not_supported).message());
}

// Groups are cut from the left, so "1234" gives "123 4".
TEST(GroupByThree, CutsUnicodeCharactersFromTheLeft) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"1", "1"},
      {"123", "123"},
      {"1234", "123 4"},
      {"000517", "000 517"},
      {"123456789", "123 456 789"},
      {"çãéíõú", "çãé íõú"},
      {"a😀bcd", "a😀b cd"},
      {"日本語テキ", "日本語 テキ"},
      {"\xff\xfe\xfd\xc3", "\xff\xfe\xfd \xc3"},  // a stray byte is a character of its own
  };
  for (const auto& [text, grouped] : cases) EXPECT_EQ(group_by_three(text), grouped) << text;
}

TEST(CredentialsText, ThreeLinesWithLineFeedsAndNoTrailingBreak) {
  EXPECT_EQ(credentials_text(123456789, "000517"), "Ondrel\nID: 123 456 789\nSenha: 000 517");
  EXPECT_EQ(credentials_text(100000000, "987650"), "Ondrel\nID: 100 000 000\nSenha: 987 650");
}

}  // namespace
}  // namespace ondrel::client
