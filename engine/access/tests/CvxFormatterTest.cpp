/*
 * Checks the formatter that writes and reads wire fields in a memory stream: the exact bytes of
 * each write, values that come back through the matching reads, buffers smaller than their field,
 * and input that is cut short or carries a bad count. Image runs writes on a fresh stream and
 * returns its bytes, while TReader goes the other way and loads given bytes for reading. Formatter
 * and stream share one position, so fields have to be read in the order they were written, after a
 * rewind. ErrorOf turns a raised ERtlException into its text, which lets the tables compare
 * failures as plain strings.
 */
#include "engine/access/remote/CvxFormatter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/RtlException.h"
#include "platform/text/CodePage.h"
#include "platform/text/Unicode.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Returns a copy, because the stream and the memory it points to are gone once the function ends.
// The range covers GetSize() bytes, so it holds what was written and no spare capacity.
TBytes Image(const std::function<void(TCvxFormatter&)>& WriteFields) {
  TkqMemoryStream stream;
  TCvxFormatter f(stream);
  WriteFields(f);
  return TBytes(stream.Memory(), stream.Memory() + stream.GetSize());
}

// A stream holding Bytes, positioned at its start.
struct TReader {
  TkqMemoryStream Stream;
  // Built from Stream, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  TCvxFormatter F{Stream};
  explicit TReader(const TBytes& Bytes) {
    // An empty vector may return a null data(), so nothing is written then; the cases that read
    // from nothing need an empty stream.
    if (!Bytes.empty()) Stream.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // Writing leaves the position behind the last byte; without the rewind the first read would
    // find the end of the stream.
    Stream.SetPosition(0);
  }
};

// Catches ERtlException alone, so an exception of another type still fails the test. The text "no
// error" stands for a call that returned and must differ from the messages the tests expect.
std::string ErrorOf(const std::function<void()>& Read) {
  try {
    Read();
  } catch (const ERtlException& e) {
    return e.what();
  }
  return "no error";
}

TEST(CvxFormatterTest, ByteImagesOfEveryEncoding) {
  // Numbers go low byte first: 0x12345678 becomes 78 56 34 12. LP texts open with a 32-bit count
  // of characters, not bytes, so one wide character gives count 1 and two bytes, while the count
  // of LPData is in bytes. ZT texts have no count and end in a zero character. Narrow text written
  // as wide passes through the code page: 0xF5 becomes U+0151, on the wire 51 01.
  struct {
    const char* Name;
    std::function<void(TCvxFormatter&)> Write;
    TBytes Bytes;
  } const cases[] = {
      {"Int16", [](TCvxFormatter& f) { f.WriteInt16(-2); }, {0xFE, 0xFF}},
      {"Word", [](TCvxFormatter& f) { f.WriteWord(0xABCD); }, {0xCD, 0xAB}},
      {"Int32", [](TCvxFormatter& f) { f.WriteInt32(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
      {"Int64", [](TCvxFormatter& f) { f.WriteInt64(-2); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Byte", [](TCvxFormatter& f) { f.WriteByte(0x7F); }, {0x7F}},
      {"Bool", [](TCvxFormatter& f) { f.WriteBool(true), f.WriteBool(false); }, {1, 0}},
      {"Data", [](TCvxFormatter& f) { f.WriteData("ab", 2), f.WriteData("x", 0); }, {'a', 'b'}},
      {"LPData", [](TCvxFormatter& f) { f.WriteLPData("xyz", 3); }, {3, 0, 0, 0, 'x', 'y', 'z'}},
      {"LPAnsiString", [](TCvxFormatter& f) { f.WriteLPAnsiString("hi"); }, {2, 0, 0, 0, 'h', 'i'}},
      {"LPWideString", [](TCvxFormatter& f) { f.WriteLPWideString(u"Ő"); }, {1, 0, 0, 0, 0x50, 0x01}},
      {"LPWideString empty", [](TCvxFormatter& f) { f.WriteLPWideString(u""); }, {0, 0, 0, 0}},
      {"LPWideString of ANSI", [](TCvxFormatter& f) { f.WriteLPWideString("\xF5"); }, {1, 0, 0, 0, 0x51, 0x01}},
      {"LPString", [](TCvxFormatter& f) { f.WriteLPString(std::string("a")), f.WriteLPString(std::u16string(u"b")); },
       {1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b', 0}},
      {"ZTWideString", [](TCvxFormatter& f) { f.WriteZTWideString(u"ab"); }, {'a', 0, 'b', 0, 0, 0}},
      {"ZTWideString empty", [](TCvxFormatter& f) { f.WriteZTWideString(u""); }, {0, 0}},
      {"ZTWideString of ANSI", [](TCvxFormatter& f) { f.WriteZTWideString("\xF5"); }, {0x51, 0x01, 0, 0}},
      {"PAnsiChar", [](TCvxFormatter& f) { f.WritePAnsiChar("ab"); }, {'a', 'b', 0}},
      {"PChar", [](TCvxFormatter& f) { f.WritePChar("a"), f.WritePChar(u"b"); }, {'a', 0, 'b', 0, 0, 0}},
      {"nil texts",
       [](TCvxFormatter& f) {
         // A null pointer is written like an empty text: 4 + 4 bytes for the two zero counts, 2
         // for the wide terminator and 1 for the narrow one make the 11 zeros. The casts select
         // the wide overload, which a bare nullptr could not do.
         f.WriteLPAnsiString(nullptr), f.WriteLPWideString(static_cast<const char16_t*>(nullptr));
         f.WriteZTWideString(static_cast<const char16_t*>(nullptr)), f.WritePAnsiChar(nullptr);
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"request to create a session",
       [](TCvxFormatter& f) {
         // 8102 is 0x1FA6 and 8101 is 0x1FA5, hence the closing A6 1F A5 1F. The name takes five
         // characters and a terminator, 12 bytes.
         f.WriteInt16(1), f.WriteInt16(1), f.WriteZTWideString(u"Datas"), f.WriteInt16(8102), f.WriteInt16(8101);
       },
       {1, 0, 1, 0, 'D', 0, 'a', 0, 't', 0, 'a', 0, 's', 0, 0, 0, 0xA6, 0x1F, 0xA5, 0x1F}},
  };
  // A mismatch does not stop the loop, so the name in the message is what identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(Image(c.Write), c.Bytes) << c.Name;
}

// Writes the kinds one after another and reads them in the same order from one stream, so a read
// that takes a byte too many or too few also upsets the checks behind it. The integers sit at the
// ends of their ranges to show that sign and full width survive.
TEST(CvxFormatterTest, EveryValueKindRoundTrips) {
  TkqMemoryStream stream;
  TCvxFormatter f(stream);
  f.WriteInt16(-32768);
  f.WriteWord(65535);
  // Spelled as a subtraction because 2147483648 does not fit an int, so the plain negative literal
  // would have a wider type.
  f.WriteInt32(-2147483647 - 1);
  f.WriteInt64(INT64_MAX);
  f.WriteByte(200);
  f.WriteBool(true);
  f.WriteData("raw", 3);
  // The explicit length carries the leading zero byte; taken as a C string this data would be
  // empty.
  f.WriteLPData("\0\1\2", 3);
  f.WriteLPAnsiString("ansi \xE9");
  f.WriteLPWideString(u"wide ű");
  // Narrow on both sides but wide on the wire: the text is converted when written and converted
  // back when read into a char buffer below.
  f.WriteLPWideString("\xFB");
  f.WriteLPString(std::string("whole"));
  f.WriteLPString(std::u16string(u"egész"));
  f.WriteZTWideString(u"zt ő");
  f.WriteZTWideString(u"ansi ő");
  f.WritePAnsiChar("p");
  f.WriteZTWideString(u"skip");
  f.WriteByte(9);
  stream.SetPosition(0);

  EXPECT_EQ(f.ReadInt16(), -32768);
  EXPECT_EQ(f.ReadWord(), 65535);
  EXPECT_EQ(f.ReadInt32(), -2147483647 - 1);
  EXPECT_EQ(f.ReadInt64(), INT64_MAX);
  EXPECT_EQ(f.ReadByte(), 200);
  EXPECT_TRUE(f.ReadBool());
  // Zeroed and one byte longer than the field, so the three raw bytes form a terminated string for
  // the comparison.
  char raw[4] = {};
  EXPECT_EQ(f.ReadData(raw, 3), 3);
  EXPECT_STREQ(raw, "raw");
  // The nines show where the copy stops: three bytes arrive, and data[3] keeps its 9 although room
  // for 8 was offered.
  uint8_t data[8] = {9, 9, 9, 9};
  EXPECT_EQ(f.ReadLPData(data, 8), 3);
  EXPECT_EQ(TBytes(data, data + 4), (TBytes{0, 1, 2, 9}));
  char ansi[20];
  // The limit counts characters without the terminator, so a buffer of 20 offers 19.
  f.ReadLPAnsiString(ansi, 19);
  EXPECT_STREQ(ansi, "ansi \xE9");
  char16_t wide[20];
  f.ReadLPWideString(wide, 19);
  EXPECT_EQ(std::u16string(wide), u"wide ű");
  f.ReadLPWideString(ansi, 19);
  EXPECT_STREQ(ansi, "\xFB");
  EXPECT_EQ(f.ReadAnsiString(), "whole");
  EXPECT_EQ(f.ReadWideString(), u"egész");
  EXPECT_EQ(f.GetPWideChar(), u"zt ő");
  f.ReadZTWideString(ansi, 19);
  EXPECT_STREQ(ansi, "ansi \xF5");
  EXPECT_STREQ(f.GetPAnsiChar(), "p");
  // Passes over the text "skip": four characters and a terminator of two bytes each make 10.
  f.Skip(10);
  EXPECT_EQ(f.DataPointer(), stream.Memory() + stream.GetSize() - 1);
  EXPECT_EQ(f.ReadByte(), 9);
}

// A buffer shorter than its field gets its maximum and a terminator; the
// rest of the field is passed over, so the next field (here the byte 7)
// reads from its own start.
TEST(CvxFormatterTest, ShortBuffersCopyTheirMaximumAndSkipTheRest) {
  // The limit is in characters for texts and in bytes for LPData, which adds no terminator; its
  // two bytes are therefore turned into text with an explicit length. With a limit of 2, the wide
  // text abc fills a three-element buffer with a, b and zero.
  const struct {
    const char* Name;
    TBytes Field;
    std::function<std::u16string(TCvxFormatter&)> Read;
    std::u16string Copied;
  } cases[] = {
      {"LPWideString", {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0},
       [](TCvxFormatter& f) { char16_t b[3] = {u'x', u'x', u'x'}; f.ReadLPWideString(b, 2); return std::u16string(b); },
       u"ab"},
      {"LPWideString into ANSI", {3, 0, 0, 0, 0x51, 0x01, 'b', 0, 'c', 0},
       [](TCvxFormatter& f) { char b[2] = {'x', 'x'}; f.ReadLPWideString(b, 1); return AnsiToUtf16(b); }, u"ő"},
      {"LPAnsiString", {3, 0, 0, 0, 'a', 'b', 'c'},
       [](TCvxFormatter& f) { char b[2] = {'x', 'x'}; f.ReadLPAnsiString(b, 1); return AnsiToUtf16(b); }, u"a"},
      {"LPData", {3, 0, 0, 0, 'a', 'b', 'c'},
       [](TCvxFormatter& f) { char b[2] = {}; EXPECT_EQ(f.ReadLPData(b, 2), 2); return AnsiToUtf16(std::string(b, 2)); },
       u"ab"},
      {"LPData into no room", {3, 0, 0, 0, 'a', 'b', 'c'},
       [](TCvxFormatter& f) { char b[1] = {}; EXPECT_EQ(f.ReadLPData(b, 0), 0); return std::u16string(); }, u""},
      {"ZTWideString", {'a', 0, 'b', 0, 'c', 0, 0, 0},
       [](TCvxFormatter& f) { char16_t b[3]; f.ReadZTWideString(b, 2); return std::u16string(b); }, u"ab"},
      {"ZTWideString into ANSI", {0x51, 0x01, 'b', 0, 0, 0},
       [](TCvxFormatter& f) { char b[2]; f.ReadZTWideString(b, 1); return AnsiToUtf16(b); }, u"ő"},
  };
  for (const auto& c : cases) {
    TBytes bytes = c.Field;
    bytes.push_back(7);
    TReader r(bytes);
    EXPECT_EQ(c.Read(r.F), c.Copied) << c.Name;
    EXPECT_EQ(r.F.ReadByte(), 7) << c.Name;
  }
}

TEST(CvxFormatterTest, MalformedOrShortFieldsRaise) {
  const std::string end = "Formatter found end of stream";
  const std::string bad = "Formatter found an invalid length";
  // A count with its sign bit set is an invalid length; one that is just larger than the data left
  // is an end of stream. So 00 00 00 80 gives the first error and FF FF FF 7F the second. The
  // count 0x40000000 of wide characters means 2^31 bytes, more than a signed 32-bit size can hold,
  // and must still be reported as the end. A small limit does not help either: the part to be
  // passed over has to be there too.
  struct {
    const char* Name;
    TBytes Bytes;
    std::function<void(TCvxFormatter&)> Read;
    std::string Error;
  } const cases[] = {
      {"Int32 of three bytes", {1, 2, 3}, [](TCvxFormatter& f) { f.ReadInt32(); }, end},
      {"Int16 of one byte", {1}, [](TCvxFormatter& f) { f.ReadInt16(); }, end},
      {"Word of nothing", {}, [](TCvxFormatter& f) { f.ReadWord(); }, end},
      {"Int64 of seven bytes", {1, 2, 3, 4, 5, 6, 7}, [](TCvxFormatter& f) { f.ReadInt64(); }, end},
      {"Byte of nothing", {}, [](TCvxFormatter& f) { f.ReadByte(); }, end},
      {"Bool of nothing", {}, [](TCvxFormatter& f) { f.ReadBool(); }, end},
      {"Data beyond the end", {1, 2, 3}, [](TCvxFormatter& f) { char b[4]; f.ReadData(b, 4); }, end},
      {"LPData beyond the end", {5, 0, 0, 0, 1, 2}, [](TCvxFormatter& f) { char b[9]; f.ReadLPData(b, 9); }, end},
      {"LPData beyond the end, short buffer", {5, 0, 0, 0, 1, 2}, [](TCvxFormatter& f) { char b[1]; f.ReadLPData(b, 1); },
       end},
      {"LPWideString beyond the end, short buffer", {2, 0, 0, 0, 'a', 0, 'b'},
       [](TCvxFormatter& f) { char16_t b[2]; f.ReadLPWideString(b, 1); }, end},
      {"LPData of a negative count", {0xFF, 0xFF, 0xFF, 0xFF}, [](TCvxFormatter& f) { char b[9]; f.ReadLPData(b, 9); },
       bad},
      {"LPAnsiString beyond the end", {4, 0, 0, 0, 'a'},
       [](TCvxFormatter& f) { char b[9]; f.ReadLPAnsiString(b, 8); }, end},
      {"LPWideString beyond the end", {2, 0, 0, 0, 'a', 0, 'b'},
       [](TCvxFormatter& f) { char16_t b[9]; f.ReadLPWideString(b, 8); }, end},
      {"LPWideString of a negative count", {0, 0, 0, 0x80},
       [](TCvxFormatter& f) { char b[9]; f.ReadLPWideString(b, 8); }, bad},
      {"AnsiString of a huge count", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}, [](TCvxFormatter& f) { f.ReadAnsiString(); }, end},
      {"WideString of a huge count", {0, 0, 0, 0x40, 'a', 0}, [](TCvxFormatter& f) { f.ReadWideString(); }, end},
      {"WideString of a negative count", {0xFE, 0xFF, 0xFF, 0xFF}, [](TCvxFormatter& f) { f.ReadWideString(); }, bad},
      {"wide text without terminator", {'a', 0, 'b', 0}, [](TCvxFormatter& f) { f.GetPWideChar(); }, end},
      {"wide text with half a terminator", {'a', 0, 0}, [](TCvxFormatter& f) { f.GetPWideChar(); }, end},
      {"ANSI text without terminator", {'a', 'b'}, [](TCvxFormatter& f) { f.GetPAnsiChar(); }, end},
      {"ANSI text of nothing", {}, [](TCvxFormatter& f) { f.GetPAnsiChar(); }, end},
      {"ZT wide text without terminator", {'a', 0},
       [](TCvxFormatter& f) { char16_t b[9]; f.ReadZTWideString(b, 8); }, end},
      {"Skip beyond the end", {1, 2}, [](TCvxFormatter& f) { f.Skip(3); }, end},
      {"Skip backwards", {1, 2}, [](TCvxFormatter& f) { f.Skip(-1); }, bad},
  };
  for (const auto& c : cases) {
    // Each row gets its own reader, so the position a failed read leaves behind has no effect on
    // the next row.
    TReader r(c.Bytes);
    EXPECT_EQ(ErrorOf([&] { c.Read(r.F); }), c.Error) << c.Name;
  }
}

TEST(CvxFormatterTest, EmptyReadsTakeNothing) {
  TReader r({0, 0, 0, 0, 0, 0, 0, 0});
  char b[2] = {'x', 'x'};
  EXPECT_EQ(r.F.ReadData(b, 0), 0);
  EXPECT_EQ(r.F.ReadLPData(b, 5), 0);
  EXPECT_EQ(r.F.ReadAnsiString(), "");
  EXPECT_EQ(b[0], 'x');
  // The two zero counts take 4 bytes each and ReadData with length 0 takes none, which puts the
  // position at 8, the end.
  EXPECT_EQ(r.F.DataPointer(), r.Stream.Memory() + 8);
}

}  // namespace
