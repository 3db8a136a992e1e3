// Evaluating a tokenized expression through the flat interface against the
// cursors it is given: the expression reads the current record of the first
// cursor, wherever that cursor stands.
#include <cstring>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

using namespace CvxFlatApiTest;

TEST(FlatApiEvaluateCursorRecord, TheExpressionReadsTheCursorsCurrentRecord) {
  TApiDatabase Db;
  const int16_t R = Db.People();
  const int16_t T = CvxTableCreate(R, u"t");
  ASSERT_EQ(AppendPerson(T, u"Anna", 25), 0);
  ASSERT_EQ(AppendPerson(T, u"Béla", 40), 0);
  ASSERT_EQ(AppendPerson(T, u"Cili", 31), 0);
  std::vector<uint8_t> Code(4096);
  const int16_t Type = CvxSessTokenize(Db.Sess, 0, &T, 1, Code.data(), u"Age * 2", 4096);
  ASSERT_GT(Type, 0) << LastError(Db.Sess);
  // A second cursor of the relation stands elsewhere and must not count.
  const int16_t Other = CvxTableCreate(R, u"other");
  ASSERT_EQ(CvxTableSetRecNo(Other, 1), 1);
  // The value: a not-null byte, then eight bytes.
  uint8_t Value[16] = {};
  for (const auto& [RecNo, Expected] : std::vector<std::pair<int32_t, int64_t>>{{2, 80}, {3, 62}, {1, 50}, {3, 62}}) {
    ASSERT_EQ(CvxTableSetRecNo(T, RecNo), RecNo);
    EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, &T, 1, ctInt64, Code.data(), Value, sizeof Value), ctInt64)
        << LastError(Db.Sess);
    int64_t N = 0;
    std::memcpy(&N, Value + 1, 8);
    EXPECT_EQ(N, Expected) << RecNo;
  }
  const int16_t Bad = 30000;
  EXPECT_EQ(CvxSessEvaluate(Db.Sess, 0, &Bad, 1, ctInt64, Code.data(), Value, sizeof Value), -101);
  CvxTableDelete(Other);
  CvxTableDelete(T);
}

}  // namespace
