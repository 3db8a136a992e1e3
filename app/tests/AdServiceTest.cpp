/*
 * Tests the service that puts the advertisement client behind Qt signals. Requests and clicks
 * return at once, and the answers come as AdReady, ClickCounted or Failed while the event loop
 * runs, so each test installs its spies first and then waits for a signal count. Besides delivery
 * and counting, the tests fix what happens without a server: each request is still answered, so
 * that its area can be hidden, and a breakdown is reported once.
 */
#include "app/AdService.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

#include "platform/jpeg/JpgImage.h"
#include "testing/MariaDbTestServer.h"
#include "testing/QtTestApp.h"

namespace {

constexpr const char* DB = "adservice_test";

class AdService : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.CreateAdvertisementDatabase(DB, "adservice", "pw-9");
    // A picture of 5 by 4 pixels, so its size is recognisable after encoding, storing and
    // decoding.
    const auto jpeg = JpegEncode(TJpegImage{5, 4, std::vector<std::uint8_t>(5 * 4 * 3, 90)});
    FServer.Execute({
        "INSERT INTO adservice_test.tbl_Hdetes_sum VALUES"
        " (1, '2000-01-01', '2099-12-31', '00:00', '23:59:59', 1, 1, 1, 1, 1, 1, 1, 1, 5, 0, 0),"
        " (2, '2000-01-01', '2099-12-31', '00:00', '23:59:59', 3, 1, 1, 1, 1, 1, 1, 1, 5, 0, 0)",
        "INSERT INTO adservice_test.tbl_Hdetes (AZON, CIM, LINK, KEP) VALUES"
        " (1, 'Hirdetés', 'www.pelda.hu', NULL), (2, 'Kép', '', " + TMariaDbTestServer::HexLiteral(jpeg) + ")",
    });
    FSettings = {FServer.Host(), FServer.Port(), DB, "adservice", "pw-9", ""};
  }
  std::string Counter(const char* Column, int Key) {
    return FServer.Value(std::string("SELECT ") + Column + " FROM adservice_test.tbl_Hdetes_sum WHERE AZON = " +
                         std::to_string(Key));
  }

  TMariaDbTestServer& FServer = TMariaDbTestServer::Shared();
  TAdSettings FSettings;
};

TEST_F(AdService, AnswersOnTheGuiThreadAndCountsOnTheServer) {
  TAdService service(FSettings);
  // Each recorded AdReady holds the area at index 0, a flag at 1 that is false when the server is
  // unreachable, the advertisement at 3 and the decoded picture at 4.
  QSignalSpy ready(&service, &TAdService::AdReady);
  QSignalSpy clicked(&service, &TAdService::ClickCounted);
  QThread* gui = QThread::currentThread();
  QThread* answeredOn = nullptr;
  QObject::connect(&service, &TAdService::AdReady, &service, [&] { answeredOn = QThread::currentThread(); });

  service.Request(aaBanner);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 30000));
  EXPECT_EQ(answeredOn, gui);
  EXPECT_TRUE(ready[0][1].toBool());
  ASSERT_TRUE(ready[0][2].toBool());
  const auto ad = ready[0][3].value<TAdvertisement>();
  EXPECT_EQ(ad.Title, "Hirdetés");
  // Read straight after the answer, so the service must count the display before it emits AdReady.
  EXPECT_EQ(Counter("MEGJELENITVE", 1), "1");

  service.Request(aaPicture);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 2; }, 30000));
  EXPECT_EQ(ready[1][4].value<QImage>().size(), QSize(5, 4));

  service.Click(aaBanner, ad.Key, ad.Link);
  ASSERT_TRUE(QTest::qWaitFor([&] { return clicked.count() == 1; }, 30000));
  // The signal passes on the link given to Click, and by then the click is already counted: one
  // made, and four left of five.
  EXPECT_EQ(clicked[0][1].toString(), "www.pelda.hu");
  EXPECT_EQ(Counter("KLIKKELVE", 1), "1");
  EXPECT_EQ(Counter("HATRALEVOKLIKK", 1), "4");

  EXPECT_TRUE(service.Close());
  // Closing must also end the session on the server, not just stop the service.
  EXPECT_EQ(FServer.Sessions("adservice", 0), 0);
}

// The server stops while the program runs: the requests of every area that
// were queued behind the first failure hide their areas, one failure is
// reported, and later requests hide the areas quietly until the server is
// back.
TEST_F(AdService, AServerThatGoesAwayGivesOneFailureAndHidesEveryArea) {
  // This test stops its server, so it needs one of its own; the shared one serves the other tests.
  auto server = std::make_unique<TMariaDbTestServer>();
  server->CreateAdvertisementDatabase(DB, "adservice", "pw-9");
  TAdService service({server->Host(), server->Port(), DB, "adservice", "pw-9", ""});
  QSignalSpy ready(&service, &TAdService::AdReady);
  QSignalSpy failed(&service, &TAdService::Failed);
  service.Request(aaBanner);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 30000));
  ASSERT_TRUE(ready[0][1].toBool());

  // The first request has opened the session, so the server disappears under a live connection.
  server.reset();
  // The six requests are queued without waiting in between. With the first answer that makes
  // seven, and answer i must belong to areas[i - 1], so the order is kept and repeated areas are
  // not merged.
  const TAdArea areas[] = {aaBanner, aaBrowseBox, aaAboutBox, aaPicture, aaBanner, aaBrowseBox};
  for (const TAdArea area : areas) service.Request(area);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 7; }, 30000));
  for (int i = 1; i < 7; ++i) {
    EXPECT_EQ(ready[i][0].toInt(), areas[i - 1]);
    EXPECT_FALSE(ready[i][1].toBool()) << "answer " << i;
  }
  // The click gives no AdReady, so the request after it supplies the eighth answer to wait for.
  service.Click(aaBanner, "1", "www.pelda.hu");
  service.Request(aaBanner);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 8; }, 30000));
  EXPECT_FALSE(ready[7][1].toBool());
  // Six queued requests, a click and a further request all met the missing server, yet the failure
  // is reported once.
  EXPECT_EQ(failed.count(), 1);
}

TEST_F(AdService, WithoutAServerTheAreaIsHiddenAtOnce) {
  TAdService service(TAdSettings{});
  QSignalSpy ready(&service, &TAdService::AdReady);
  service.Request(aaAboutBox);
  // The limit is 2 seconds instead of 30, since with no server configured there is nothing to wait
  // for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ready.count() == 1; }, 2000));
  EXPECT_EQ(ready[0][0].toInt(), aaAboutBox);
  EXPECT_FALSE(ready[0][1].toBool());
}

}  // namespace
