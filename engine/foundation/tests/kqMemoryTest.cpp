/*
 * Checks reads and writes of typed values at byte offsets in raw memory, down to the exact bytes
 * stored. Most tests write into a buffer prefilled with 0xEE, read the value back, and then look
 * at the neighbouring bytes, which must still hold the fill. Offsets are often odd, so no access
 * may rely on alignment. The last test covers allocation, filling, resizing and overlapping copies
 * on one block.
 */
#include "kqMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The fill differs from the zero bytes of terminators and prefixes, so a byte written too far
// shows up.
Bytes Buffer(size_t Size, uint8_t Fill = 0xEE) { return Bytes(Size, Fill); }

}  // namespace

TEST(kqMemory, IntegersAreLittleEndianAtAnyOffset) {
  for (int32_t at : {0, 1, 3}) {
    Bytes b = Buffer(16);
    TkqMemory::WriteInt32(b.data(), at, 0x11223344);
    // The iterator pair picks the range constructor of the vector even in braces, because
    // iterators do not convert to uint8_t.
    EXPECT_EQ((Bytes{b.begin() + at, b.begin() + at + 4}), (Bytes{0x44, 0x33, 0x22, 0x11})) << at;
    EXPECT_EQ(TkqMemory::ReadInt32(b.data(), at), 0x11223344);
    if (at > 0) {
      EXPECT_EQ(b[at - 1], 0xEE);
    }
    EXPECT_EQ(b[at + 4], 0xEE);

    TkqMemory::WriteInt16(b.data(), at, -2);
    EXPECT_EQ(TkqMemory::ReadInt16(b.data(), at), -2);
    // -2 is 0xFFFE, so the high byte at the second place is 0xFF.
    EXPECT_EQ(b[at + 1], 0xFF);
    TkqMemory::WriteInt64(b.data(), at, -0x0102030405060708LL);
    EXPECT_EQ(TkqMemory::ReadInt64(b.data(), at), -0x0102030405060708LL);
    // The lowest byte of the negated number is 0x100 - 0x08 = 0xF8.
    EXPECT_EQ(b[at], 0xF8);
    TkqMemory::WriteDouble(b.data(), at, 1.5);
    EXPECT_EQ(TkqMemory::ReadDouble(b.data(), at), 1.5);
    // 1.5 is 0x3FF8000000000000 as a double, and its top byte comes last.
    EXPECT_EQ(b[at + 7], 0x3F);
    TkqMemory::WriteInt8(b.data(), at, -1);
    EXPECT_EQ(TkqMemory::ReadInt8(b.data(), at), -1);
    EXPECT_EQ(TkqMemory::ReadUInt8(b.data(), at), 255);
    TkqMemory::WriteUInt8(b.data(), at, 200);
    // 200 read as a signed byte is 200 - 256 = -56.
    EXPECT_EQ(TkqMemory::ReadInt8(b.data(), at), -56);
  }
}

TEST(kqMemory, GuidFieldsInMemoryOrder) {
  TGUID g{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  Bytes b = Buffer(17);
  TkqMemory::WriteGuid(b.data(), 1, g);
  // The first three fields are stored little-endian, each on its own, while the last eight bytes
  // keep their order.
  EXPECT_EQ((Bytes{b.begin() + 1, b.end()}), (Bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                                   0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  TGUID back = TkqMemory::ReadGuid(b.data(), 1);
  EXPECT_EQ(std::memcmp(&back, &g, sizeof g), 0);
}

// The first byte is the exponent with a bias of 129, the top bit of the last byte is the sign, and
// 39 bits of fraction follow an implied 1. So 0x84 with 0x20 gives 1.25 * 2^3 = 10, a lowest
// fraction bit adds 2^-39, and exponent 0 means 0.0 whatever the other bytes hold.
TEST(kqMemory, Real48Decoding) {
  struct Case {
    Bytes Image;
    double Expected;
  } cases[] = {
      {{0x81, 0, 0, 0, 0, 0}, 1.0},
      {{0x82, 0, 0, 0, 0, 0x80}, -2.0},
      {{0x81, 0, 0, 0, 0, 0x40}, 1.5},
      {{0x84, 0, 0, 0, 0, 0x20}, 10.0},
      {{0x80, 0, 0, 0, 0, 0}, 0.5},
      {{0x00, 0x12, 0x34, 0x56, 0x78, 0x9A}, 0.0},
      {{0x81, 1, 0, 0, 0, 0}, 1.0 + 1.0 / 549755813888.0},
  };
  for (const auto& c : cases) {
    Bytes b = Buffer(7);
    Real48 r;
    std::copy(c.Image.begin(), c.Image.end(), r.Bytes);
    TkqMemory::WriteReal48(b.data(), 1, r);
    EXPECT_EQ((Bytes{b.begin() + 1, b.end()}), c.Image);
    EXPECT_EQ(TkqMemory::ReadReal48(b.data(), 1), c.Expected) << c.Expected;
  }
}

TEST(kqMemory, BPAnsiStringLengthLimits) {
  std::string s300(300, 'x');
  s300[0] = 'a';
  struct Case {
    int32_t MaxLen;
    uint8_t Stored;
  } cases[] = {{-1, 255}, {10, 10}, {0, 0}, {1000, 255}};
  // A limit of -1 means none of its own, but the one-byte prefix still caps the length at 255, as
  // it does for 1000.
  for (const auto& c : cases) {
    Bytes b = Buffer(300);
    TkqMemory::WriteBPAnsiString(b.data(), 1, s300, c.MaxLen);
    EXPECT_EQ(b[1], c.Stored) << c.MaxLen;
    // The prefix sits at b[1] and the characters start at b[2].
    EXPECT_EQ(b[2 + c.Stored], 0xEE) << "nothing behind the stored characters is touched";
    EXPECT_EQ(TkqMemory::ReadBPAnsiString(b.data(), 1), s300.substr(0, c.Stored));
  }
}

TEST(kqMemory, BPAnsiStringOfZeroLength) {
  uint8_t b[1] = {0};  // nothing behind the length byte may be read
  EXPECT_EQ(TkqMemory::ReadBPAnsiString(b, 0), "");
}

TEST(kqMemory, WPStringsHaveUnsignedLength) {
  std::string a(40000, 'q');
  Bytes b = Buffer(80010);
  TkqMemory::WriteWPAnsiString(b.data(), 3, a, -1);
  // 40000 is above 32767, so a prefix taken as signed would turn negative.
  EXPECT_EQ(b[3] | b[4] << 8, 40000);
  EXPECT_EQ(TkqMemory::ReadWPAnsiString(b.data(), 3), a);

  std::u16string w(40000, u'\x151');
  TkqMemory::WriteWPWideString(b.data(), 3, w, -1);
  EXPECT_EQ(TkqMemory::ReadWPWideString(b.data(), 3), w);
  // The prefix fills b[3] and b[4], so the first character U+0151 starts at b[5] with its low
  // byte.
  EXPECT_EQ(b[5], 0x51);
  EXPECT_EQ(b[6], 0x01);
}

TEST(kqMemory, WPStringsCutAtMaxLenAndPrefixLimit) {
  Bytes b = Buffer(140000);
  TkqMemory::WriteWPAnsiString(b.data(), 0, "hello", 3);
  EXPECT_EQ(TkqMemory::ReadWPAnsiString(b.data(), 0), "hel");
  EXPECT_EQ(b[5], 0xEE);
  TkqMemory::WriteWPWideString(b.data(), 0, u"hello", 2);
  EXPECT_EQ(TkqMemory::ReadWPWideString(b.data(), 0), u"he");
  TkqMemory::WriteWPWideString(b.data(), 0, u"hello", 0);
  EXPECT_EQ(TkqMemory::ReadWPWideString(b.data(), 0), u"");
  TkqMemory::WriteWPWideString(b.data(), 0, u"hi", 10);
  EXPECT_EQ(TkqMemory::ReadWPWideString(b.data(), 0), u"hi");

  // A value longer than the prefix can count keeps prefix and contents in step.
  TkqMemory::WriteWPAnsiString(b.data(), 0, std::string(70000, 'z'), 70000);
  EXPECT_EQ(TkqMemory::ReadWPAnsiString(b.data(), 0).size(), 65535u);
  // Prefix and characters take 2 + 65535 bytes. This check must precede the wide write below,
  // which covers the same byte. A prefix that merely wrapped would say 70000 - 65536 = 4464.
  EXPECT_EQ(b[65537], 0xEE);
  TkqMemory::WriteWPWideString(b.data(), 0, std::u16string(70000, u'z'), -1);
  EXPECT_EQ(TkqMemory::ReadWPWideString(b.data(), 0).size(), 65535u);
}

TEST(kqMemory, ZTStrings) {
  struct Case {
    std::string Value;
    int32_t MaxLen;
    std::string Stored;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", -1, "abc"},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {std::string("ab\0cd", 5), -1, "ab"},
  };
  // The limit counts characters without the terminator, and here 0 means an empty string. An
  // embedded zero ends the copy, so "cd" behind it is not written.
  for (const auto& c : cases) {
    Bytes b = Buffer(12);
    TkqMemory::WriteZTAnsiString(b.data(), 1, c.Value, c.MaxLen);
    EXPECT_EQ(TkqMemory::ReadZTAnsiString(b.data(), 1), c.Stored) << c.MaxLen;
    EXPECT_EQ(b[1 + c.Stored.size()], 0);
    EXPECT_EQ(b[2 + c.Stored.size()], 0xEE);

    std::u16string w(c.Value.begin(), c.Value.end());
    std::u16string ws(c.Stored.begin(), c.Stored.end());
    b = Buffer(16);
    TkqMemory::WriteZTWideString(b.data(), 1, w, c.MaxLen);
    EXPECT_EQ(TkqMemory::ReadZTWideString(b.data(), 1), ws) << c.MaxLen;
    EXPECT_EQ(b[1 + 2 * ws.size()], 0);
    // The wide terminator is two zero bytes.
    EXPECT_EQ(b[2 + 2 * ws.size()], 0);
    EXPECT_EQ(b[3 + 2 * ws.size()], 0xEE);
  }
}

TEST(kqMemory, BlockCopyFillAndResize) {
  void* p = TkqMemory::AllocMemory(8, true);
  EXPECT_EQ(TkqMemory::ReadInt64(p, 0), 0);
  TkqMemory::Fill(p, 2, 3, 0xAB);
  EXPECT_EQ(TkqMemory::ReadInt64(p, 0), 0x000000ABABAB0000LL);
  TkqMemory::ReallocMemory(p, 16);
  EXPECT_EQ(TkqMemory::ReadInt64(p, 0), 0x000000ABABAB0000LL);

  // Overlapping copy in both directions.
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8};
  TkqMemory::Copy(src, 0, p, 0, 8);
  // A plain front-to-back copy would read bytes it had just overwritten and repeat 1, 2 to the
  // end; the right result is 1 2 1 2 3 4 5 6.
  TkqMemory::Copy(p, 0, p, 2, 6);
  EXPECT_EQ(TkqMemory::ReadInt64(p, 0), 0x0605040302010201LL);
  TkqMemory::Copy(p, 2, p, 0, 6);
  EXPECT_EQ(TkqMemory::ReadInt64(p, 0), 0x0605060504030201LL);

  // This form takes the source offset 5 and the count 3, so 6, 7, 8 land at the start and the 4
  // behind them stays.
  TkqMemory::Copy(std::span<const uint8_t>(src), 5, p, 3);
  EXPECT_EQ(TkqMemory::ReadInt32(p, 0), 0x04080706);
  void* q = p;
  TkqMemory::FreeMemory(q);
  // Freeing leaves the caller's variable unchanged; only its value is compared, the block is not
  // read.
  EXPECT_EQ(q, p);
}
