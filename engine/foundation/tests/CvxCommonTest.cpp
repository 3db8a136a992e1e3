#include "CvxCommon.h"

#include <gtest/gtest.h>

TEST(CvxCommon, CheckEngineResultPassesSuccessThrough) {
  EXPECT_EQ(CheckEngineResult(0), 0);
  EXPECT_EQ(CheckEngineResult(5), 5);
  EXPECT_EQ(CheckEngineResultInternal(7), 7);
}

TEST(CvxCommon, CheckEngineResultRaisesFormattedMessage) {
  try {
    CheckEngineResult(-88, {u"X"});
    FAIL() << "no exception";
  } catch (const ECvxEngine& e) {
    EXPECT_EQ(e.Code(), 88);
    EXPECT_EQ(e.Message(), u"Table \"X\" not found");
    EXPECT_STREQ(e.what(), "Table \"X\" not found");
  }
}

TEST(CvxCommon, FormattingFailureKeepsRawText) {
  struct Case {
    int16_t Code;
    TkqFormatArgs Args;
    std::u16string Expected;
  } cases[] = {
      {56, {u"a"}, u"\"%s\" expected but \"%s\" found"},
      {56, {u"a", u"b"}, u"\"a\" expected but \"b\" found"},
      {88, {42}, u"Table \"%s\" not found"},
      {135, {u"anything at all"}, u"anything at all"},
      {189, {3, 1, 255}, u"String type has a length of 3, which is outside the allowed range of 1 to 255"},
      {19, {u"extra", 1}, u"Record not found"},
      {15, {}, u""},
      {200, {}, u""},
      {190, {}, u"Ungültige Relationstabelle"},
  };
  for (const auto& c : cases) EXPECT_EQ(ECvxEngine(c.Code, c.Args).Message(), c.Expected) << c.Code;
}

TEST(CvxCommon, InternalExceptionIgnoresTheResult) {
  try {
    CheckEngineResultInternal(-3);
    FAIL() << "no exception";
  } catch (const ECvxEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
    EXPECT_NE(e.Message().find(u"non-critical internal CorvoDB exception"), std::u16string::npos);
  }
}

TEST(CvxCommon, CompilerErrorCarriesPosition) {
  ECvxCompilerError e(25, u"Unit1", u"x := ;", 3, 6, {u"x := ;"});
  EXPECT_EQ(e.Code(), 25);
  EXPECT_EQ(e.Message(), u"Syntax error in expression \"x := ;\"");
  EXPECT_EQ(e.ErrorUnitName(), u"Unit1");
  EXPECT_EQ(e.ErrorLine(), u"x := ;");
  EXPECT_EQ(e.ErrorLineNo(), 3);
  EXPECT_EQ(e.ErrorCharNo(), 6);
  const ECvxEngine& base = e;
  EXPECT_EQ(base.Code(), 25);
}

TEST(CvxCommon, CreateMsgAndRaise) {
  EXPECT_EQ(ECvxEngine::CreateMsg(7, u"ready made").Message(), u"ready made");
  EXPECT_THROW(RaiseEngineError(37, u"f.dat"), ECvxEngine);
}
