/*
 * Tests the advertisement client against a real database server: which advertisements are drawn at
 * a given moment, how displays and clicks are counted, and how lost or closed sessions behave. The
 * fixture fills ten master rows before each test, and the tests compare the server's counters with
 * the calls they made. SelectAd only chooses; CountDisplay and CountClick change the counters. The
 * client works only after a successful CheckAdConnection, which is also the way back after an
 * error.
 */
#include "app/AdClient.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include "platform/jpeg/JpgImage.h"
#include "testing/MariaDbTestServer.h"

namespace {

constexpr const char* DB = "adclient_test";
constexpr const char* USER = "adreader";
constexpr const char* PASSWORD = "Titok-42";

QDateTime At(const QString& Text) { return QDateTime::fromString(Text, "yyyy-MM-dd hh:mm:ss"); }

// The filter is text for the server, so its format is checked piece by piece: dates with points,
// times in hours and minutes. 07:05:09 must become '07:05', with the seconds cut off. The three
// moments are a Saturday, the first minute of a Sunday and the last minute of a Monday.
TEST(AdFilterText, NamesTheDayTheWeekdayAndTheTimeWithColons) {
  struct TCase { QString Now; int Kind; std::string Day, Weekday, Time; };
  const TCase cases[] = {
      {"2026-12-19 07:05:09", 1, "'2026.12.19'", "(SZOMBAT = true)", "'07:05'"},
      {"2026-12-20 00:00:00", 2, "'2026.12.20'", "(VASARNAP = true)", "'00:00'"},
      {"2027-01-04 23:59:59", 3, "'2027.01.04'", "(HETFO = true)", "'23:59'"},
  };
  for (const TCase& c : cases) {
    const std::string text = AdFilterText(c.Kind, At(c.Now));
    EXPECT_NE(text.find("(DATKEZD <= " + c.Day + ") and (DATVEG >= " + c.Day + ")"), std::string::npos) << text;
    EXPECT_NE(text.find(c.Weekday), std::string::npos) << text;
    EXPECT_NE(text.find("(NAPIMEGJKEZDTIME <= " + c.Time + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("(TIP = " + std::to_string(c.Kind) + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("(HATRALEVOKLIKK > 0)"), std::string::npos) << text;
  }
}

class AdClient : public ::testing::Test {
 protected:
  // Runs before each test, whose expected totals rely on counters that start at zero and on the
  // keys described below. The picture is 8 by 6 pixels with three bytes each, 144 bytes before
  // encoding.
  void SetUp() override {
    FServer.CreateAdvertisementDatabase(DB, USER, PASSWORD);
    TJpegImage image{8, 6, std::vector<std::uint8_t>(8 * 6 * 3, 200)};
    const auto jpeg = JpegEncode(image);
    FPicture.assign(jpeg.begin(), jpeg.end());
    // Keys 1 to 3: banners always on; 4: out of its days; 5: no clicks left;
    // 6: only on Sundays; 7: a box; 8: a picture; 9 and 10: daily windows.
    FServer.Execute({
        Ad(1, 1, "00:00:00", "23:59:59"), Ad(2, 1, "00:00:00", "23:59:59"), Ad(3, 1, "00:00:00", "23:59:59"),
        Ad(4, 1, "00:00:00", "23:59:59", "'2020-01-01', '2020-12-31'"),
        Ad(5, 1, "00:00:00", "23:59:59"), Ad(6, 1, "00:00:00", "23:59:59", "'2000-01-01', '2099-12-31'", "1, 0"),
        Ad(7, 2, "00:00:00", "23:59:59"), Ad(8, 3, "00:00:00", "23:59:59"),
        Ad(9, 7, "12:00:00", "12:30:00"), Ad(10, 8, "22:00:00", "02:00:00"),
        "UPDATE adclient_test.tbl_Hdetes_sum SET HATRALEVOKLIKK = 0 WHERE AZON = 5",
        "INSERT INTO adclient_test.tbl_Hdetes (AZON, CIM, SORA, SORB, SORC, AMEGJELEN, BMEGJELEN, CMEGJELEN,"
        " SZOVEG, SZOVEGMEGJELEN, LINK, KEP) VALUES"
        " (1, 'Első hirdetés', 'A sor', 'B sor', 'C sor', 1, 0, 1, NULL, 0, 'www.elso.hu', NULL),"
        " (2, 'Második', '', '', '', 1, 1, 1, NULL, 0, 'http://masodik.hu', NULL),"
        " (3, 'Harmadik', '', '', '', 1, 1, 1, NULL, 0, '', NULL),"
        " (7, 'Doboz', '', '', '', 0, 0, 0, 'Árvíztűrő tükörfúrógép', 1, 'https://doboz.hu', NULL),"
        " (8, 'Kép', '', '', '', 0, 0, 0, NULL, 0, 'www.kep.hu', " + TMariaDbTestServer::HexLiteral(FPicture) + ")",
    });
  }
  // One master row; Days are the campaign's first and last day, Flags the
  // Sunday flag and the flag of the other days.
  static std::string Ad(int Key, int Kind, const char* From, const char* To,
                        const std::string& Days = "'2000-01-01', '2099-12-31'", const std::string& Flags = "1, 1") {
    // For "1, 0" the comma is at index 1, so the text from index 3 is "0", the flag of the other
    // six days, while the first character is the Sunday flag.
    const std::string f = Flags.substr(Flags.find(',') + 2);
    // The INSERT names no columns, so the values must keep the column order of the table. Each row
    // starts with 1000 clicks left and both counters at zero.
    return "INSERT INTO adclient_test.tbl_Hdetes_sum VALUES (" + std::to_string(Key) + ", " + Days + ", '" + From +
           "', '" + To + "', " + std::to_string(Kind) + ", " + Flags.substr(0, 1) + ", " + f + ", " + f + ", " + f +
           ", " + f + ", " + f + ", " + f + ", 1000, 0, 0)";
  }
  TAdSettings Settings(const std::string& Password = PASSWORD) const {
    TAdSettings s;
    s.Server = FServer.Host();
    s.Port = FServer.Port();
    s.Database = DB;
    s.UserName = USER;
    s.Password = Password;
    return s;
  }
  long long Counter(const std::string& Column, int Key) {
    return std::stoll(FServer.Value("SELECT " + Column + " FROM adclient_test.tbl_Hdetes_sum WHERE AZON = " +
                                    std::to_string(Key)));
  }
  long long Sum(const std::string& Column) {
    return std::stoll(FServer.Value("SELECT SUM(" + Column + ") FROM adclient_test.tbl_Hdetes_sum"));
  }

  TMariaDbTestServer& FServer = TMariaDbTestServer::Shared();
  std::string FPicture;
};

TEST_F(AdClient, WithoutAServerOrNetworkItAnswersAtOnceAndShowsNothing) {
  TAdSettings none;
  TAdSettings offline = Settings();
  offline.ProbeHost = "probe";
  TAdSettings wrongPassword = Settings("wrong");
  int probes = 0;
  // Three ways to have no connection: no server named, a probe host that does not answer, and a
  // refused password. Each must give false from the check and an exception from the selection.
  for (const TAdSettings& s : {none, offline, wrongPassword}) {
    TAdClient client(s, [&](const std::string&) { ++probes; return false; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.CheckAdConnection());
    EXPECT_THROW(client.SelectAd(akBanner, QDateTime::currentDateTime()), EMyError);
    // The limit covers both calls, so neither may sit out a long network timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_GE(probes, 1);
  EXPECT_EQ(Sum("MEGJELENITVE"), 0);
}

TEST_F(AdClient, SelectsOnlyShowableAdsNeverTheSamePositionTwiceAndCountsEachDisplay) {
  TAdClient client(Settings());
  ASSERT_TRUE(client.CheckAdConnection());
  // Key 6 has its Saturday flag off, which leaves keys 1, 2 and 3 as the banners to draw from.
  const QDateTime saturday = At("2026-12-19 10:00:00");
  std::string last;
  std::set<std::string> seen;
  for (int i = 0; i < 30; ++i) {
    const auto ad = client.SelectAd(akBanner, saturday);
    ASSERT_TRUE(ad);
    EXPECT_NE(ad->Key, last);
    last = ad->Key;
    seen.insert(ad->Key);
    client.CountDisplay(ad->Key);
  }
  // Since no key may repeat directly, missing one of the three would take a strict alternation of
  // the other two through all 30 draws.
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Sum("MEGJELENITVE"), 30);
  // The sum over the whole table and the sum over the three banners are both 30, so no display was
  // booked on another row.
  EXPECT_EQ(Counter("MEGJELENITVE", 1) + Counter("MEGJELENITVE", 2) + Counter("MEGJELENITVE", 3), 30);

  // Sunday brings the Sunday-only banner into the draw.
  for (int i = 0; i < 40; ++i) seen.insert(client.SelectAd(akBanner, At("2026-12-20 10:00:00"))->Key);
  // The set still holds the Saturday keys, so only the new key 6 is checked. It has no detail row,
  // and the draw must return it all the same.
  EXPECT_TRUE(seen.count("6"));

  const auto box = client.SelectAd(akBox, saturday);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Title, "Doboz");
  // The accented letters show that text comes back from the server in UTF-8 unchanged.
  EXPECT_EQ(box->Text, "Árvíztűrő tükörfúrógép");
  EXPECT_TRUE(box->ShowText);
  const auto picture = client.SelectAd(akPicture, saturday);
  ASSERT_TRUE(picture);
  // The picture must return byte for byte, including zero bytes, which a std::string can hold.
  EXPECT_EQ(picture->Picture, FPicture);
  EXPECT_EQ(JpegDecode(picture->Picture).Width, 8);
  EXPECT_EQ(picture->Link, "www.kep.hu");
}

// Kinds 7 and 8 have one row each, so every answer depends on that row's window alone. 12:30:59
// still belongs to a window ending at 12:30, while 12:31:00 does not. The window from 22:00 to
// 02:00 starts later than it ends and so covers 23:30 and 00:00 but not 21:59. A sole candidate
// may also be drawn twice running, as at 12:00:00 and 12:30:59.
TEST_F(AdClient, DailyWindowsCompareHoursAndMinutesAndRunOverMidnight) {
  TAdClient client(Settings());
  ASSERT_TRUE(client.CheckAdConnection());
  struct TCase { int Kind; const char* Now; bool Shown; };
  const TCase cases[] = {
      {7, "2026-12-19 11:59:59", false}, {7, "2026-12-19 12:00:00", true}, {7, "2026-12-19 12:30:59", true},
      {7, "2026-12-19 12:31:00", false}, {8, "2026-12-19 23:30:00", true}, {8, "2026-12-19 00:00:00", true},
      {8, "2026-12-19 02:00:30", true},  {8, "2026-12-19 02:01:00", false}, {8, "2026-12-19 21:59:00", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(client.SelectAd(c.Kind, At(c.Now)).has_value(), c.Shown) << c.Kind << " " << c.Now;
}

TEST_F(AdClient, AClickCountsAgainstItsOwnAdvertisementAndClicksLeftStopAtZero) {
  FServer.Execute({"UPDATE adclient_test.tbl_Hdetes_sum SET HATRALEVOKLIKK = 1 WHERE AZON = 7"});
  TAdClient client(Settings());
  ASSERT_TRUE(client.CheckAdConnection());
  const auto box = client.SelectAd(akBox, QDateTime::currentDateTime());
  ASSERT_TRUE(box);
  ASSERT_TRUE(client.SelectAd(akPicture, QDateTime::currentDateTime()));  // the master now stands elsewhere
  // Both clicks name the box by its key although the picture was selected last. The clicks made
  // rise from 0 to 2, while the clicks left go from 1 to 0 and stay there.
  client.CountClick(box->Key);
  client.CountClick(box->Key);
  EXPECT_EQ(Counter("KLIKKELVE", 7), 2);
  EXPECT_EQ(Counter("HATRALEVOKLIKK", 7), 0);
  EXPECT_EQ(Counter("KLIKKELVE", 8), 0);
  // Having nothing to show is an empty result, not an exception.
  EXPECT_FALSE(client.SelectAd(akBox, QDateTime::currentDateTime()));  // no clicks left
}

TEST_F(AdClient, TwoClientsAtTheSameMomentLoseNoCount) {
  constexpr int ROUNDS = 40;
  // Each thread has its own client and session; the barrier brings them together before each
  // count, so the updates really compete for the rows.
  std::barrier step(2);
  auto run = [&] {
    TAdClient client(Settings());
    if (!client.CheckAdConnection()) return;
    for (int i = 0; i < ROUNDS; ++i) {
      const auto ad = client.SelectAd(akBanner, At("2026-12-19 10:00:00"));
      step.arrive_and_wait();
      // Both threads use key 1, not the drawn key, to force updates of the same row.
      client.CountDisplay("1");
      step.arrive_and_wait();
      client.CountClick(ad->Key);
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(Counter("MEGJELENITVE", 1), 2 * ROUNDS);
  EXPECT_EQ(Sum("KLIKKELVE"), 2 * ROUNDS);
  // Ten rows start with 1000 clicks and key 5 is set to 0, so 9000 minus 80 clicks leaves 8920.
  EXPECT_EQ(Sum("HATRALEVOKLIKK"), 1000 * 9 - 2 * ROUNDS);  // nine rows with clicks left
}

TEST_F(AdClient, AfterCloseTheSessionIsGoneAndACheckOpensItAgain) {
  TAdClient client(Settings());
  ASSERT_TRUE(client.CheckAdConnection());
  client.Close();
  // A closed client does not reconnect by itself when counting; it throws until the next check.
  EXPECT_THROW(client.CountDisplay("1"), EMyError);
  EXPECT_TRUE(client.CheckAdConnection());
  EXPECT_EQ(FServer.Sessions("adreader", 1), 1);
}

}  // namespace

namespace {

TEST_F(AdClient, ALostSessionIsOpenedAgainByTheNextCheck) {
  TAdClient client(Settings());
  ASSERT_TRUE(client.CheckAdConnection());
  ASSERT_TRUE(client.SelectAd(akBanner, QDateTime::currentDateTime()));
  // The session is found by its user name, so this client's session must be the only one of that
  // user.
  const std::string id = FServer.Value("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'adreader'");
  FServer.Execute({"KILL " + id});
  // The first call after the loss fails openly. The later check opens a new session, and selecting
  // works again.
  EXPECT_THROW(client.SelectAd(akBanner, QDateTime::currentDateTime()), EMyError);
  ASSERT_TRUE(client.CheckAdConnection());
  const auto ad = client.SelectAd(akBanner, QDateTime::currentDateTime());
  ASSERT_TRUE(ad);
  client.CountDisplay(ad->Key);
  // Two selections succeeded but only one display was reported, so the counter stands at one.
  EXPECT_EQ(Sum("MEGJELENITVE"), 1);
}

}  // namespace
