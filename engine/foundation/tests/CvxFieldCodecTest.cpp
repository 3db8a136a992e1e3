/*
 * Checks the field codec byte by byte: how each value type is laid out in a record, and how the
 * layout shifts with table level, null indicator and field size. A typical test fills a padded
 * Record, writes through the codec, compares the field's bytes with a hand-written image, then
 * reads the value back. Where a field has an indicator, the images put it first at level 6 and
 * last at the lower levels used. The padding around the field exposes writes that stray outside
 * it, and each test builds its own records, so no order between tests matters.
 */
#include "CvxFieldCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Also the default content of a fresh field, so a Pad byte inside an expected image means the
// codec must leave that byte as it was.
constexpr uint8_t Pad = 0xEE;
// With the value at offset 3, a multi-byte access is unaligned relative to the buffer start. At
// level 6 a leading indicator moves the value to offset 4, so the trailing-indicator and
// no-indicator cases are the ones that exercise odd offsets.
constexpr int32_t At = 3;  // an odd field position

// A record buffer with one field at At and padding around it that no codec
// may touch.
struct Record {
  Bytes Buf;
  int32_t Size;

  // Reserves 3 bytes before the field and 4 after it, all Pad. Initial may be shorter than the
  // field, which leaves the rest as Pad, but it must not exceed ASize + 4 bytes because the copy
  // has no bounds check.
  explicit Record(int32_t ASize, Bytes Initial = {}) : Buf(At + ASize + 4, Pad), Size(ASize) {
    std::copy(Initial.begin(), Initial.end(), Buf.begin() + At);
  }
  // Points at the start of the buffer, not at the field; codec calls receive At separately as the
  // offset.
  uint8_t* Ptr() { return Buf.data(); }
  Bytes Field() const { return Bytes(Buf.begin() + At, Buf.begin() + At + Size); }
  // Looks only at the 3 bytes before and the 4 after the field, so a stray write further away goes
  // unnoticed here.
  bool PaddingIntact() const {
    return std::all_of(Buf.begin(), Buf.begin() + At, [](uint8_t b) { return b == Pad; }) &&
           std::all_of(Buf.begin() + At + Size, Buf.end(), [](uint8_t b) { return b == Pad; });
  }
};

// Builds the expected bytes by shifting, so the result does not depend on the host's byte order:
// 0x11223344 gives 44 33 22 11. The cast to unsigned keeps the shifts free of sign extension for
// negative values.
Bytes Le32(int32_t V) {
  auto u = static_cast<uint32_t>(V);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// Joins indicator and value images. A part written as {1} is a single byte of value 1, because
// vector prefers its list constructor, so Cat({{1}, v}) is an indicator followed by v.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes r;
  for (const auto& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The parentheses matter: braces would select the list constructor and ask for a two-byte vector
// holding N and B.
Bytes Fill(size_t N, uint8_t B) { return Bytes(N, B); }

// One golden image: the field bytes after a write at a level.
struct Golden {
  const char* Name;
  int16_t Level;
  bool HasNullByte;
  // Whole field size including the indicator when there is one, so a nullable 4-byte integer has
  // Size 5. It must equal the length of Expected for the comparison to succeed.
  int32_t Size;
  bool IsNull;
  Bytes Expected;
};

using Writer = std::function<void(void*, int32_t, int32_t, bool, int16_t, bool)>;

// Runs one writer over a table of layouts. The writer has its value bound in already, so the cases
// vary only in level, size, indicator and null flag.
void ExpectImages(const Writer& Write, std::initializer_list<Golden> Cases, uint8_t Initial = Pad) {
  for (const auto& c : Cases) {
    // A new record for each case keeps the bytes of one image from hiding a missing write in the
    // next.
    Record r(c.Size, Fill(c.Size, Initial));
    Write(r.Ptr(), At, c.Size, c.HasNullByte, c.Level, c.IsNull);
    EXPECT_EQ(r.Field(), c.Expected) << c.Name << " level " << c.Level;
    EXPECT_TRUE(r.PaddingIntact()) << c.Name << " level " << c.Level;
  }
}

// Column-type codes.
constexpr TCvxColumnType Char = 0, String = 1, Int16 = 2, Float = 3, Byte = 4, Boolean = 5, Date = 6, Memo = 7,
                         Enum = 8, RecordId = 9, Link = 10, Blob = 11, Relation = 12, Time = 13, LongInt = 16,
                         DateTime = 17, WideString = 18, WideMemo = 19, Int64 = 20, Guid = 21;

}  // namespace

TEST(CvxFieldCodec, NullabilityByTypeAndLevel) {
  struct Case {
    TCvxColumnType Type;
    // Char, String and WideString become nullable at level 4, and RecordId never does. The last
    // eight types are nullable at each level yet have no null byte, so their null has to be
    // expressed in the value itself, as NullWithoutIndicator shows.
    bool Nullable[6];  // levels 1..6
    bool NullByte[6];
  } cases[] = {
      {Char, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}},       {String, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}},
      {WideString, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}}, {RecordId, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {Int16, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},      {Float, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {Byte, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},       {Boolean, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {Time, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},       {LongInt, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {Int64, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},      {Guid, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      {Date, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},       {Memo, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
      {Enum, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},       {Link, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
      {Blob, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},       {Relation, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
      {DateTime, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},   {WideMemo, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    for (int16_t level = 1; level <= 6; ++level) {
      // Levels start at 1 and the arrays at 0, hence level - 1.
      EXPECT_EQ(ColumnTypeMayBeNullable(c.Type, level), c.Nullable[level - 1]) << c.Type << " level " << level;
      EXPECT_EQ(ColumnTypeHasNullByte(c.Type, level), c.NullByte[level - 1]) << c.Type << " level " << level;
    }
}

TEST(CvxFieldCodec, Int32Images) {
  // Four different bytes, so a swapped or shifted byte order shows up in the image.
  const Bytes v = Le32(0x11223344);
  // The null flag changes only the indicator: the value is still written beside it. Without an
  // indicator the flag leaves no trace, so the image is the plain value even when isNull is true.
  ExpectImages(
      [](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
        WriteFieldInt32(p, o, s, n, l, 0x11223344, isNull);
      },
      {
          {"nullable", 6, true, 5, false, Cat({{1}, v})},
          {"nullable", 5, true, 5, false, Cat({v, {1}})},
          {"nullable", 1, true, 5, false, Cat({v, {1}})},
          {"null keeps the value", 6, true, 5, true, Cat({{0}, v})},
          {"null keeps the value", 4, true, 5, true, Cat({v, {0}})},
          {"no null byte", 6, false, 4, false, v},
          {"no null byte", 2, false, 4, true, v},
      });

  Record r(5);
  WriteFieldInt32(r.Ptr(), At, 5, true, 6, 77, false);
  // Starts at a value that neither read should produce, so both the 77 and the later 0 must come
  // from the codec.
  int32_t value = -1;
  EXPECT_TRUE(ReadFieldInt32(r.Ptr(), At, 5, true, 6, value));
  EXPECT_EQ(value, 77);
  WriteFieldNull(r.Ptr(), At, 5, LongInt, true, 6);
  // Nulling a field with an indicator clears that one byte and keeps the old 77 behind it.
  EXPECT_EQ(r.Field(), Cat({{0}, Le32(77)}));
  EXPECT_FALSE(ReadFieldInt32(r.Ptr(), At, 5, true, 6, value));
  // A null read overwrites the output with 0 instead of keeping the 77 from the earlier read. The
  // character, string and time readers differ here and leave their output alone.
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(IsFieldNull(r.Ptr(), LongInt, At, 5, true, 6));

  // Any non-zero indicator means a value.
  Record level5(5, Cat({Le32(9), {0x80}}));
  // 0x80 has its lowest bit clear, so a reader that compared with 1 or tested only bit 0 would
  // wrongly report null.
  EXPECT_TRUE(ReadFieldInt32(level5.Ptr(), At, 5, true, 5, value));
  EXPECT_EQ(value, 9);
}

TEST(CvxFieldCodec, NumberImagesAndReadBack) {
  TGUID g{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  // The first three GUID members are stored little-endian, so 0x00112233 becomes 33 22 11 00,
  // while the last eight bytes keep their order.
  const Bytes gb{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  struct Case {
    const char* Name;
    // Size of the bare value; the loop below adds one byte for layouts with an indicator.
    int32_t ValueSize;
    std::function<void(void*, int32_t, int32_t, bool, int16_t)> Write;
    std::function<bool(const void*, int32_t, int32_t, bool, int16_t)> ReadsBack;  // true when the value matches
    Bytes Image;
  } cases[] = {
      {"UInt8", 1, [](void* p, int32_t o, int32_t s, bool n, int16_t l) { WriteFieldUInt8(p, o, s, n, l, 0xC8, false); },
       [](const void* p, int32_t o, int32_t s, bool n, int16_t l) {
         // Left uninitialised on purpose of the check order: v is compared only after the reader
         // has returned true.
         uint8_t v;
         return ReadFieldUInt8(p, o, s, n, l, v) && v == 0xC8;
       },
       {0xC8}},
      {"Int16", 2, [](void* p, int32_t o, int32_t s, bool n, int16_t l) { WriteFieldInt16(p, o, s, n, l, -2, false); },
       [](const void* p, int32_t o, int32_t s, bool n, int16_t l) {
         int16_t v;
         return ReadFieldInt16(p, o, s, n, l, v) && v == -2;
       },
       {0xFE, 0xFF}},
      {"Int64", 8,
       [](void* p, int32_t o, int32_t s, bool n, int16_t l) { WriteFieldInt64(p, o, s, n, l, 0x0102030405060708, false); },
       [](const void* p, int32_t o, int32_t s, bool n, int16_t l) {
         int64_t v;
         return ReadFieldInt64(p, o, s, n, l, v) && v == 0x0102030405060708;
       },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"Double", 8, [](void* p, int32_t o, int32_t s, bool n, int16_t l) { WriteFieldDouble(p, o, s, n, l, -2.5, false); },
       [](const void* p, int32_t o, int32_t s, bool n, int16_t l) {
         double v;
         return ReadFieldDouble(p, o, s, n, l, v) && v == -2.5;
       },
       {0, 0, 0, 0, 0, 0, 0x04, 0xC0}},
      {"Guid", 16, [g](void* p, int32_t o, int32_t s, bool n, int16_t l) { WriteFieldGuid(p, o, s, n, l, g, false); },
       [g](const void* p, int32_t o, int32_t s, bool n, int16_t l) {
         TGUID v;
         return ReadFieldGuid(p, o, s, n, l, v) && std::memcmp(&v, &g, sizeof g) == 0;
       },
       gb},
  };
  // Each type goes through three layouts built from its one bare image: indicator first, indicator
  // last and none. Writing and reading back both run against the same record.
  for (const auto& c : cases) {
    struct Layout {
      int16_t Level;
      bool HasNullByte;
      Bytes Image;
    } layouts[] = {{6, true, Cat({{1}, c.Image})}, {5, true, Cat({c.Image, {1}})}, {1, false, c.Image}};
    for (const auto& l : layouts) {
      // The codec gets the full field size. For Int16 that is 3 with an indicator and 2 without.
      int32_t size = c.ValueSize + (l.HasNullByte ? 1 : 0);
      Record r(size);
      c.Write(r.Ptr(), At, size, l.HasNullByte, l.Level);
      EXPECT_EQ(r.Field(), l.Image) << c.Name << " level " << l.Level;
      EXPECT_TRUE(r.PaddingIntact()) << c.Name;
      EXPECT_TRUE(c.ReadsBack(r.Ptr(), At, size, l.HasNullByte, l.Level)) << c.Name << " level " << l.Level;
    }
  }
}

TEST(CvxFieldCodec, NullReadsGiveZero) {
  // One 17-byte field serves all five readers: 16 bytes fit the largest value, the GUID, and the
  // last byte is the indicator. The 0x5A filling ensures that a zero result comes from the null
  // handling and not from the stored bytes.
  Record r(17, Fill(17, 0x5A));
  r.Buf[At + 16] = 0;  // the indicator at level 5
  // The outputs start non-zero so that a reader that skipped them on null would fail the
  // comparison with zero.
  uint8_t u8 = 1;
  int16_t i16 = 1;
  int64_t i64 = 1;
  double d = 1;
  TGUID g{1, 2, 3, {4}};
  EXPECT_FALSE(ReadFieldUInt8(r.Ptr(), At, 17, true, 5, u8));
  EXPECT_FALSE(ReadFieldInt16(r.Ptr(), At, 17, true, 5, i16));
  EXPECT_FALSE(ReadFieldInt64(r.Ptr(), At, 17, true, 5, i64));
  EXPECT_FALSE(ReadFieldDouble(r.Ptr(), At, 17, true, 5, d));
  EXPECT_FALSE(ReadFieldGuid(r.Ptr(), At, 17, true, 5, g));
  EXPECT_EQ((std::tuple{u8, i16, i64, d}), (std::tuple{uint8_t{0}, int16_t{0}, int64_t{0}, 0.0}));
  // Compares the GUID as 16 raw bytes, which covers all its members at once.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&g), reinterpret_cast<uint8_t*>(&g) + 16), Fill(16, 0));
}

TEST(CvxFieldCodec, NullWithoutIndicator) {
  struct Case {
    TCvxColumnType Type;
    int32_t Size;
    // For the second DateTime row these bytes are not all zero: a date of 0 with a time of 1 is a
    // value, since DateTime counts as null only when both halves are zero.
    Bytes Zero;       // a zero value
    bool ZeroIsNull;  // IsFieldNull of Zero
    // Tells apart types that null by zeroing the field (Date, Link, RecordId, Enum, DateTime) from
    // those whose bytes WriteFieldNull leaves alone. Memo, Blob and WideMemo are in the second
    // group although a zero in them reads as null, and RecordId is in the first although its zero
    // does not.
    Bytes AfterNull;  // WriteFieldNull on a field of 0x5A bytes
  } cases[] = {
      {Date, 4, Le32(0), true, Le32(0)},
      {Memo, 4, Le32(0), true, Fill(4, 0x5A)},
      {Link, 4, Le32(0), true, Le32(0)},
      {Blob, 4, Le32(0), true, Fill(4, 0x5A)},
      {WideMemo, 4, Le32(0), true, Fill(4, 0x5A)},
      {RecordId, 4, Le32(0), false, Le32(0)},
      {LongInt, 4, Le32(0), false, Fill(4, 0x5A)},
      {Enum, 1, {0}, true, {0}},
      {DateTime, 8, Fill(8, 0), true, Fill(8, 0)},
      {DateTime, 8, Cat({Le32(0), Le32(1)}), false, Fill(8, 0)},
      {String, 11, Fill(11, 0), false, Fill(11, 0x5A)},
  };
  for (const auto& c : cases) {
    Record zero(c.Size, c.Zero);
    EXPECT_EQ(IsFieldNull(zero.Ptr(), c.Type, At, c.Size, false, 6), c.ZeroIsNull) << c.Type;
    Record r(c.Size, Fill(c.Size, 0x5A));
    // The 0x5A bytes must read as a value for each type, which makes the later comparison with
    // AfterNull meaningful.
    EXPECT_FALSE(IsFieldNull(r.Ptr(), c.Type, At, c.Size, false, 6)) << c.Type;
    WriteFieldNull(r.Ptr(), At, c.Size, c.Type, false, 6);
    EXPECT_EQ(r.Field(), c.AfterNull) << c.Type;
    EXPECT_TRUE(r.PaddingIntact());
  }
  // With an indicator only the indicator says null, for every type.
  Record dt(9, Cat({{1}, Fill(8, 0)}));
  // The same eight zero bytes that are null without an indicator are a value here, because the
  // indicator is 1.
  EXPECT_FALSE(IsFieldNull(dt.Ptr(), DateTime, At, 9, true, 6));
  WriteFieldNull(dt.Ptr(), At, 9, DateTime, true, 6);
  EXPECT_EQ(dt.Field(), Fill(9, 0));
  EXPECT_TRUE(IsFieldNull(dt.Ptr(), DateTime, At, 9, true, 6));
}

TEST(CvxFieldCodec, CharImages) {
  // Two lambdas: the outer one binds the value, the inner one has the Writer signature that
  // ExpectImages calls. The string and time tests use the same pattern.
  auto writer = [](char Value) {
    return [Value](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
      WriteFieldChar(p, o, s, n, l, Value, isNull);
    };
  };
  // Level 1 stores code page 850 (Windows-1252 0xE9 is 0x82 there).
  ExpectImages(writer('\xE9'), {
                                   {"nullable", 6, true, 2, false, {1, 0xE9}},
                                   {"nullable", 5, true, 2, false, {0xE9, 1}},
                                   {"null", 6, true, 2, true, {0, 0xE9}},
                                   {"not nullable", 6, false, 1, false, {0xE9}},
                                   {"OEM", 1, false, 1, false, {0x82}},
                                   {"OEM nullable", 1, true, 2, false, {0x82, 1}},
                               });
  struct Case {
    int16_t Level;
    bool HasNullByte;
    Bytes Field;
    bool Result;
    // Expected content of ch after the call. On null it stays '?', the value set before the read,
    // even when a character is stored beside the cleared indicator.
    char Ch;
  } cases[] = {
      {6, true, {1, 0xE9}, true, '\xE9'}, {5, true, {0xE9, 1}, true, '\xE9'}, {1, false, {0x82}, true, '\xE9'},
      {1, true, {0x82, 0}, false, '?'},   {6, true, {0, 'A'}, false, '?'},
  };
  for (const auto& c : cases) {
    Record r(static_cast<int32_t>(c.Field.size()), c.Field);
    char ch = '?';
    EXPECT_EQ(ReadFieldChar(r.Ptr(), At, r.Size, c.HasNullByte, c.Level, ch), c.Result) << c.Level;
    EXPECT_EQ(ch, c.Ch) << c.Level;
  }
}

TEST(CvxFieldCodec, AnsiStringImages) {
  std::string s300(300, 'x');
  auto writer = [](std::string Value) {
    return [Value](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
      WriteFieldAnsiString(p, o, s, n, l, Value, isNull);
    };
  };
  // A field normally holds a length prefix, then characters, and bytes past the text stay
  // untouched. Longer text is cut to the room: 3 bytes leave 2 characters of "abc". With just one
  // byte besides the indicator there is no prefix, only the character.
  ExpectImages(writer("abc"), {
                                  {"BP", 6, false, 6, false, {3, 'a', 'b', 'c', Pad, Pad}},
                                  {"BP nullable", 6, true, 7, false, {1, 3, 'a', 'b', 'c', Pad, Pad}},
                                  {"BP nullable", 5, true, 7, false, {3, 'a', 'b', 'c', Pad, Pad, 1}},
                                  {"BP null", 6, true, 7, true, {0, 3, 'a', 'b', 'c', Pad, Pad}},
                                  {"cut", 4, false, 3, false, {2, 'a', 'b'}},
                                  {"one byte", 4, false, 1, false, {'a'}},
                                  {"one byte nullable", 6, true, 2, false, {1, 'a'}},
                                  {"one byte nullable", 4, true, 2, false, {'a', 1}},
                              });
  // An empty string in a one-byte field is stored as 0, and in a prefixed field as length 0 with
  // the remaining bytes left alone.
  ExpectImages(writer(""), {{"one byte empty", 4, false, 1, false, {0}}, {"BP empty", 4, false, 3, false, {0, Pad, Pad}}});

  // L = 255 uses the 1-byte prefix; L = 256 the 2-byte one.
  Record bp(256);
  // 256 bytes are one prefix byte plus 255 characters, so the 300 characters are cut to 255, the
  // largest length that prefix can hold.
  WriteFieldAnsiString(bp.Ptr(), At, 256, false, 6, s300, false);
  EXPECT_EQ(bp.Buf[At], 255);
  EXPECT_TRUE(bp.PaddingIntact());
  std::string back;
  EXPECT_TRUE(ReadFieldAnsiString(bp.Ptr(), At, 256, false, 6, back));
  EXPECT_EQ(back, std::string(255, 'x'));

  Record wp(258);
  WriteFieldAnsiString(wp.Ptr(), At, 258, false, 6, s300, false);
  // The two-byte prefix is little-endian: 0, 1 means 256, which is 258 bytes less the prefix.
  EXPECT_EQ((Bytes{wp.Buf[At], wp.Buf[At + 1]}), (Bytes{0, 1}));
  EXPECT_TRUE(wp.PaddingIntact());
  EXPECT_TRUE(ReadFieldAnsiString(wp.Ptr(), At, 258, false, 6, back));
  EXPECT_EQ(back, std::string(256, 'x'));

  Record wpNullable(259);
  WriteFieldAnsiString(wpNullable.Ptr(), At, 259, true, 5, "hi", false);
  EXPECT_EQ((Bytes{wpNullable.Buf[At], wpNullable.Buf[At + 1], wpNullable.Buf[At + 2]}), (Bytes{2, 0, 'h'}));
  // The indicator follows the whole 258-byte string area, not the two characters in use.
  EXPECT_EQ(wpNullable.Buf[At + 258], 1);
  EXPECT_TRUE(ReadFieldAnsiString(wpNullable.Ptr(), At, 259, true, 5, back));
  EXPECT_EQ(back, "hi");
}

TEST(CvxFieldCodec, AnsiStringReads) {
  struct Case {
    const char* Name;
    int16_t Level;
    bool HasNullByte;
    Bytes Field;
    bool Result;
    // A null read must leave the caller's string as it was. A stored length of 200 in a 3-byte
    // field is limited to the 2 characters that fit.
    std::string Value;
  } cases[] = {
      {"one byte 0", 6, false, {0}, true, ""},
      {"one byte A", 6, false, {'A'}, true, "A"},
      {"one byte nullable", 6, true, {1, 'A'}, true, "A"},
      {"one byte null", 6, true, {0, 'A'}, false, "untouched"},
      {"BP", 5, true, {2, 'o', 'k', 9, 1}, true, "ok"},
      {"BP null", 5, true, {2, 'o', 'k', 9, 0}, false, "untouched"},
      {"stored length beyond the field", 6, false, {200, 'a', 'b'}, true, "ab"},
  };
  for (const auto& c : cases) {
    Record r(static_cast<int32_t>(c.Field.size()), c.Field);
    // Overwrites the first padding byte with a printable character, so reading one byte too far
    // would give "abZ" instead of "ab".
    r.Buf[At + c.Field.size()] = 'Z';  // the next byte of the buffer is never part of the value
    std::string value = "untouched";
    EXPECT_EQ(ReadFieldAnsiString(r.Ptr(), At, r.Size, c.HasNullByte, c.Level, value), c.Result) << c.Name;
    EXPECT_EQ(value, c.Value) << c.Name;
    const char* chars = nullptr;
    int32_t len = -1;
    EXPECT_EQ(ReadFieldAnsiChars(r.Ptr(), At, r.Size, c.HasNullByte, c.Level, chars, len), c.Result) << c.Name;
    if (c.Result) {
      EXPECT_EQ(std::string(chars, static_cast<size_t>(len)), c.Value) << c.Name;
      // The returned pointer refers to the record's own buffer, so it is valid only as long as the
      // record is.
      EXPECT_GE(chars, reinterpret_cast<const char*>(r.Ptr() + At)) << "characters in place";
    } else {
      // On null neither the pointer nor the length is written.
      EXPECT_EQ(chars, nullptr);
      EXPECT_EQ(len, -1);
    }
  }
}

TEST(CvxFieldCodec, WideStringImages) {
  auto writer = [](std::u16string Value) {
    return [Value](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
      WriteFieldWideString(p, o, s, n, l, Value, isNull);
    };
  };
  // The two-byte prefix counts 16-bit units, not bytes, and each unit is stored little-endian, so
  // 0x151 becomes 51 01. Only whole units are written: a 6-byte field with an indicator has 3
  // bytes left after the prefix, which gives one unit and one untouched byte.
  ExpectImages(writer(u"a\x151"), {
                                      {"fits", 6, false, 6, false, {2, 0, 'a', 0, 0x51, 0x01}},
                                      {"nullable", 6, true, 7, false, {1, 2, 0, 'a', 0, 0x51, 0x01}},
                                      {"nullable", 5, true, 7, false, {2, 0, 'a', 0, 0x51, 0x01, 1}},
                                      {"null", 6, true, 7, true, {0, 2, 0, 'a', 0, 0x51, 0x01}},
                                      {"cut", 6, false, 4, false, {1, 0, 'a', 0}},
                                      {"cut nullable", 5, true, 6, false, {1, 0, 'a', 0, Pad, 1}},
                                      {"room for less than one", 5, true, 5, false, {1, 0, 'a', 0, 1}},
                                      {"longer field", 4, false, 8, false, {2, 0, 'a', 0, 0x51, 0x01, Pad, Pad}},
                                  });

  Record r(7);
  WriteFieldWideString(r.Ptr(), At, 7, true, 6, u"a\x151", false);
  std::u16string value;
  EXPECT_TRUE(ReadFieldWideString(r.Ptr(), At, 7, true, 6, value));
  EXPECT_EQ(value, u"a\x151");
  const uint8_t* chars = nullptr;
  int32_t len = 0;
  EXPECT_TRUE(ReadFieldWideChars(r.Ptr(), At, 7, true, 6, chars, len));
  // One indicator byte and two count bytes precede the text at level 6.
  EXPECT_EQ(chars, r.Ptr() + At + 3);
  EXPECT_EQ(len, 2);
  // The length is in units but this offset is in bytes, so 2 addresses the second character.
  EXPECT_EQ(TkqMemory::ReadInt16(chars, 2), 0x151);

  WriteFieldNull(r.Ptr(), At, 7, WideString, true, 6);
  // Reset after the successful read above, so the next check proves that a null read does not
  // touch the string.
  value = u"untouched";
  EXPECT_FALSE(ReadFieldWideString(r.Ptr(), At, 7, true, 6, value));
  EXPECT_EQ(value, u"untouched");
  chars = nullptr;
  EXPECT_FALSE(ReadFieldWideChars(r.Ptr(), At, 7, true, 6, chars, len));
  EXPECT_EQ(chars, nullptr);

  // A stored count beyond the field reads as the field's room.
  Record bad(6, {0xFF, 0xFF, 'x', 0, 'y', 0});
  // The stored count is 65535, but 6 bytes less the prefix hold only 2 units, so the read stops at
  // "xy".
  EXPECT_TRUE(ReadFieldWideString(bad.Ptr(), At, 6, false, 6, value));
  EXPECT_EQ(value, u"xy");
}

TEST(CvxFieldCodec, TimeImages) {
  // A tick is 100 ns here: 9,000 seconds times 10,000,000.
  const int64_t t = 90'000'000'000;  // 2 h 30 min
  auto writer = [](int64_t Ticks) {
    return [Ticks](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
      WriteFieldTicks(p, o, s, n, l, Ticks, isNull);
    };
  };
  // The same time in milliseconds, at 10,000 ticks each.
  const Bytes ms = Le32(9'000'000);
  const Bytes ticks{0x00, 0x04, 0x6B, 0xF4, 0x14, 0, 0, 0};
  // The size without the indicator selects the unit: 2 bytes hold minutes, 4 milliseconds and 8
  // ticks. The level affects only where the indicator sits.
  ExpectImages(writer(t), {
                              {"minutes", 6, true, 3, false, {1, 150, 0}},
                              {"minutes", 5, true, 3, false, {150, 0, 1}},
                              {"minutes", 3, false, 2, false, {150, 0}},
                              {"milliseconds", 6, true, 5, false, Cat({{1}, ms})},
                              {"milliseconds", 4, true, 5, true, Cat({ms, {0}})},
                              {"milliseconds", 2, false, 4, false, ms},
                              {"ticks", 6, true, 9, false, Cat({{1}, ticks})},
                              {"ticks", 5, true, 9, false, Cat({ticks, {1}})},
                              {"ticks", 6, false, 8, false, ticks},
                          });
  // One tick past 2 h 30 min is lost in the coarser units, which leaves 150 minutes and 9,000,000
  // ms.
  ExpectImages(writer(t + 1), {{"minutes truncate", 5, true, 3, false, {150, 0, 1}},
                               {"milliseconds truncate", 6, false, 4, false, ms}});
  // A size that matches none of the three units writes nothing at all.
  ExpectImages(writer(t), {{"other size", 6, false, 6, false, Fill(6, Pad)}});

  for (int32_t size : {2, 3, 4, 5, 8, 9}) {
    // The three value sizes are even, so an odd size in this list is one with an indicator.
    bool hasNullByte = size % 2 == 1;
    Record r(size);
    WriteFieldTicks(r.Ptr(), At, size, hasNullByte, 6, t + 1, false);
    int64_t back = 0;
    EXPECT_TRUE(ReadFieldTicks(r.Ptr(), At, size, hasNullByte, 6, back));
    // Only the 8-byte form keeps the extra tick; the others come back as t.
    EXPECT_EQ(back, size >= 8 ? t + 1 : t) << size;
    WriteFieldTicks(r.Ptr(), At, size, hasNullByte, 6, t, true);
    back = 7;
    // Without an indicator the null flag is lost: t is stored and reads back as a value. With one,
    // the read reports null and leaves back at 7.
    EXPECT_EQ(ReadFieldTicks(r.Ptr(), At, size, hasNullByte, 6, back), !hasNullByte) << size;
    EXPECT_EQ(back, hasNullByte ? 7 : t) << size;
  }
  Record odd(6, Fill(6, 1));
  int64_t back = 7;
  // The unsupported size reports a value, since no indicator says null, but leaves the output
  // unchanged.
  EXPECT_TRUE(ReadFieldTicks(odd.Ptr(), At, 6, false, 6, back));
  EXPECT_EQ(back, 7);
}

TEST(CvxFieldCodec, TimeStampImages) {
  TCvxTimeStamp stamp = MakeTimeStamp(EncodePackedDate(2017, 3, 9), 45'000'000);
  // The date comes first, then the time, four bytes each.
  const Bytes image = Cat({Le32(stamp.Date), Le32(stamp.Time)});
  // Without an indicator null is written as eight zero bytes, which loses the stamp. With one, the
  // stamp is written as usual and only the indicator says null.
  ExpectImages(
      [stamp](void* p, int32_t o, int32_t s, bool n, int16_t l, bool isNull) {
        WriteFieldTimeStamp(p, o, s, n, l, stamp, isNull);
      },
      {
          {"no null byte", 6, false, 8, false, image},
          {"null without a null byte", 6, false, 8, true, Fill(8, 0)},
          {"nullable", 6, true, 9, false, Cat({{1}, image})},
          {"nullable", 5, true, 9, false, Cat({image, {1}})},
          {"null with a null byte keeps the stamp", 6, true, 9, true, Cat({{0}, image})},
      });

  Record r(8);
  WriteFieldTimeStamp(r.Ptr(), At, 8, false, 6, stamp, false);
  TCvxTimeStamp back;
  EXPECT_TRUE(ReadFieldTimeStamp(r.Ptr(), At, 8, false, 6, back));
  EXPECT_EQ(back, stamp);
  WriteFieldTimeStamp(r.Ptr(), At, 8, false, 6, stamp, true);
  EXPECT_FALSE(ReadFieldTimeStamp(r.Ptr(), At, 8, false, 6, back));
  // In this layout the null is the zero stamp itself, so the output becomes zero. In the indicator
  // layout below, the output keeps its earlier value.
  EXPECT_EQ(back, TCvxTimeStamp{});

  Record nullable(9, Cat({{0}, image}));
  back = MakeTimeStamp(1, 2);
  EXPECT_FALSE(ReadFieldTimeStamp(nullable.Ptr(), At, 9, true, 6, back));
  EXPECT_EQ(back, MakeTimeStamp(1, 2));
}

TEST(CvxFieldCodec, LinkAndEnum) {
  // A link takes all four bytes even when the null-byte flag is set, so the flag must not shift
  // the value or add a byte.
  ExpectImages([](void* p, int32_t o, int32_t s, bool n, int16_t l,
                  bool isNull) { WriteFieldLink(p, o, s, n, l, 42, isNull); },
               {{"link", 6, false, 4, false, Le32(42)},
                {"link null", 6, false, 4, true, Le32(0)},
                {"no indicator even when flagged", 5, true, 4, false, Le32(42)}});

  struct Case {
    bool HasNullByte;
    int32_t Stored;
    // For links the flag decides whether a stored 0 counts as null: with it the read returns
    // false, without it true. IsFieldNull differs, as it reports a zero link as null even without
    // the flag.
    bool Result;
  } links[] = {{false, 0, true}, {true, 0, false}, {true, 5, true}, {false, 5, true}};
  for (const auto& c : links) {
    Record r(4, Le32(c.Stored));
    int32_t value = -1;
    EXPECT_EQ(ReadFieldLink(r.Ptr(), At, 4, c.HasNullByte, 6, value), c.Result) << c.HasNullByte << c.Stored;
    // The stored number is handed out in each case, including the null one, where it is 0.
    EXPECT_EQ(value, c.Stored);
  }

  Record e(1, {0});
  uint8_t item = 9;
  // Item 0 means null for an enum, so no indicator is needed, and the output is set to 0.
  EXPECT_FALSE(ReadFieldEnum(e.Ptr(), At, 1, false, 6, item));
  EXPECT_EQ(item, 0);
  // The enum shares the one-byte image of UInt8, so that writer can fill the field.
  WriteFieldUInt8(e.Ptr(), At, 1, false, 6, 3, false);
  EXPECT_TRUE(ReadFieldEnum(e.Ptr(), At, 1, false, 6, item));
  EXPECT_EQ(item, 3);
}
