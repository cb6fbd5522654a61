#include "ondrel/client/login_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ondrel::client {
namespace {

Nonce sample_nonce(std::uint8_t first) {
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(first + 7 * i);
  return nonce;
}

// 32 bytes of 0xfb: standard Base64 with '+' and '/' in it.
Nonce slashes_nonce() {
  Nonce nonce{};
  nonce.fill(0xfb);
  return nonce;
}

TEST(LoginProof, EncodesStandardBase64WithPadding) {
  const std::string foobar = "foobar";
  const std::vector<std::uint8_t> bytes(foobar.begin(), foobar.end());
  EXPECT_EQ(base64_encode(std::span(bytes).first(1)), "Zg==");
  EXPECT_EQ(base64_encode(std::span(bytes).first(2)), "Zm8=");
  EXPECT_EQ(base64_encode(bytes), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(slashes_nonce()), "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=");
  // The sizes that travel in hello: a 32-byte key and a 64-byte signature.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32)).size(), 44u);
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(64)).size(), 88u);
}

TEST(LoginProof, DecodesAnExactNonce) {
  for (const Nonce& nonce : {sample_nonce(0), sample_nonce(200), slashes_nonce()}) {
    const auto decoded = decode_nonce(base64_encode(nonce));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, nonce);
  }
}

struct BadNonce {
  const char* name;
  std::string text;
};

std::string encoded(std::size_t size) {
  return base64_encode(std::vector<std::uint8_t>(size, 0x5a));
}

std::string valid() {
  return base64_encode(sample_nonce(1));
}

std::vector<BadNonce> bad_nonces() {
  std::string url_safe = base64_encode(slashes_nonce());
  std::replace(url_safe.begin(), url_safe.end(), '+', '-');
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  std::string unpadded = valid();
  unpadded.pop_back();
  // The last group holds two bytes in three characters; the third one's low two bits are unused
  // and must be zero. 'A' + 1 sets one of them.
  std::string non_canonical = base64_encode(std::vector<std::uint8_t>(32, 0));
  non_canonical[42] = 'B';
  std::string middle_padding = valid();
  middle_padding[10] = '=';
  return {
      {"empty", ""},
      {"31 bytes", encoded(31)},
      {"33 bytes", encoded(33)},
      {"64 bytes", encoded(64)},
      {"url-safe alphabet", url_safe},
      {"missing padding", unpadded},
      {"extra padding", valid() + "="},
      {"non-canonical final bits", non_canonical},
      {"trailing character", valid() + "A"},
      {"trailing line feed", valid() + "\n"},
      {"leading space", " " + valid()},
      {"inner space", valid().insert(20, " ")},
      {"padding in the middle", middle_padding},
      {"two nonces", valid() + valid()},
      {"not base64", std::string(44, '*')},
  };
}

TEST(LoginProof, RejectsEveryOtherNonce) {
  for (const BadNonce& c : bad_nonces()) {
    EXPECT_FALSE(decode_nonce(c.text)) << c.name << ": " << c.text;
  }
}

TEST(LoginProof, SignedMessageIsTheTagFollowedByTheNonce) {
  const Nonce nonce = sample_nonce(3);
  const SignedLoginMessage message = signed_login_message(nonce);
  ASSERT_EQ(message.size(), 47u);
  EXPECT_EQ(kLoginContextTag.size(), 15u);
  EXPECT_TRUE(std::all_of(kLoginContextTag.begin(), kLoginContextTag.end(),
                          [](char c) { return c > 0x20 && c < 0x7f; }));
  EXPECT_TRUE(std::equal(kLoginContextTag.begin(), kLoginContextTag.end(), message.begin()));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), message.begin() + 15));
}

}  // namespace
}  // namespace ondrel::client
