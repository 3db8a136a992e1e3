// The advertisement client: the session with the advertisement server and
// its two tables, the connection check, the selection of one advertisement
// of a kind, and the display and click counters, which the server changes in
// one statement each. Synchronous: it may wait on the network, so it is used
// by the advertisement worker's thread only (AdService.h). Failures after
// the connection check are EMyError exceptions.
#pragma once
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/mysql/MyTable.h"
#include "platform/ui/UiSettings.h"

// Where the advertisements come from; kept in the user's settings file.
struct TAdSettings {
  std::string Server;
  unsigned Port = 3306;
  std::string Database = "qaiw_PWID";
  std::string UserName;
  std::string Password;
  // Host (optionally "host:port") whose port 80 answers when the network is
  // up; an empty one skips the probe.
  std::string ProbeHost;

  bool Configured() const { return !Server.empty(); }
  static const TUiSettings::TDefaults& Defaults();
  static TAdSettings From(const TUiSettings& Settings);
};

enum TAdKind { akBanner = 1, akBox = 2, akPicture = 3 };

// What an area shows of one advertisement (the master key and the detail).
struct TAdvertisement {
  std::string Key;
  QString Title, LineA, LineB, LineC;
  bool ShowA = false, ShowB = false, ShowC = false;
  QString Text;
  bool ShowText = false;
  QString Link;
  std::string Picture;
};

// The filter of the advertisements of Kind that may be shown at Now: within
// the campaign's days, today's weekday flag set, clicks left, and within the
// daily window, which may run over midnight (start after end).
std::string AdFilterText(int Kind, const QDateTime& Now);

class TAdClient {
 public:
  using TProbe = std::function<bool(const std::string& Host)>;
  explicit TAdClient(TAdSettings Settings, TProbe Probe = {});
  ~TAdClient();
  TAdClient(const TAdClient&) = delete;
  TAdClient& operator=(const TAdClient&) = delete;

  // Makes sure the session and both tables are open; never throws. Answers
  // whether advertisements can be shown. Without a server set it answers
  // false at once.
  bool CheckAdConnection();
  // Draws one advertisement of Kind shown at Now (never the position drawn
  // last when three or more match); none when nothing matches.
  std::optional<TAdvertisement> SelectAd(int Kind, const QDateTime& Now);
  // One display, one click of the advertisement with master key Key; a
  // click takes one from the clicks left, never below 0.
  void CountDisplay(const std::string& Key);
  void CountClick(const std::string& Key);
  // Closes the detail, then the master, then the session.
  void Close();

 private:
  // True when the probe host answers on port 80 (or none is set).
  bool CheckInternet();
  bool Ready() const;
  TAdvertisement Current() const;

  TAdSettings FSettings;
  // Opens and at once closes a TCP connection to the probe host.
  TProbe IdTCPClient1;
  TMyConnection UniConnection1;
  std::unique_ptr<TMyTable> FMaster;
  std::unique_ptr<TMyTable> FDetail;
  // The master row the detail follows; not owned, null while FMaster is.
  TMyTable* dsr_Hdetes_sum = nullptr;
  std::mt19937 FRandom;
  // The position drawn last and the one before, over every kind.
  int AdPick = 0;
  int LastAdPick = 0;
};
