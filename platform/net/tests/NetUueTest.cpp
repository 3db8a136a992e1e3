#include "platform/net/NetUue.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct TUueCase {
  const char* Plain;
  const char* Encoded;
};

// Expected lines from an independent uuencoder with the grave accent as zero.
const TUueCase kCases[] = {
    {"", ""},
    {"a", "!80``"},
    {"ab", "\"86(`"},
    {"abc", "#86)C"},  // a multiple of three ends without fill characters
    {"PROXY USING     : 0", "34%)/6%D@55-)3D<@(\"`@(#H@,```"},
    {"PROGRAM TYPE    : FULL", "64%)/1U)!32!465!%(\"`@(#H@1E5,3```"},
    {"PROGRAM NAME    : Mirthel Revelo", "@4%)/1U)!32!.04U%(\"`@(#H@36ER=&AE;\"!2979E;&\\`"},
};

TEST(NetUue, EncodesAndDecodesKnownLines) {
  for (const auto& c : kCases) {
    EXPECT_EQ(UueEncodeLine(c.Plain), c.Encoded) << c.Plain;
    EXPECT_EQ(UueDecodeLine(c.Encoded), c.Plain) << c.Encoded;
  }
  EXPECT_EQ(UueEncodeLine("PROXY USING     : 0").size(), 29u);
}

TEST(NetUue, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t at = 0; at < all.size(); at += UUE_MAX_LINE_BYTES) {
    const std::string chunk = all.substr(at, UUE_MAX_LINE_BYTES);
    const std::string line = UueEncodeLine(chunk);
    for (char c : line) EXPECT_TRUE(c >= '!' && c <= '`') << int(c);
    EXPECT_EQ(UueDecodeLine(line), chunk);
  }
  EXPECT_THROW(UueEncodeLine(std::string(64, 'x')), std::length_error);
}

TEST(NetUue, DecodingIsLenient) {
  // Blanks stand for the grave accent, also in the length character.
  EXPECT_EQ(UueDecodeLine("34%)/6%D@55-)3D<@(\" @(#H@,   "), "PROXY USING     : 0");
  EXPECT_EQ(UueDecodeLine(" "), "");
  // A short line reads as if padded with blanks.
  EXPECT_EQ(UueDecodeLine("34%)/6%D@55-)3D<@(\"`@(#H@,"), "PROXY USING     : 0");
  EXPECT_EQ(UueDecodeLine("#"), std::string(3, '\0'));
  // Characters outside the table decode to something, never fail.
  EXPECT_EQ(UueDecodeLine("$abc~{|}\x01\xff").size(), 4u);
}

}  // namespace
