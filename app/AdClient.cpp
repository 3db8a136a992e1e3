/*
 * Keeps one MySQL session with a master and a detail table, draws an advertisement at random from
 * the rows that pass a time filter, and changes its counters. CheckAdConnection has to answer true
 * first, because SelectAd and the counting methods throw while Ready is false. SelectAd moves the
 * filtered master to the drawn row, and Current reads the texts from the detail, which follows the
 * master by key. After Close the next successful CheckAdConnection builds both tables anew.
 */
#include "AdClient.h"

#include "platform/net/NetProbe.h"

namespace {

constexpr const char* MASTER_TABLE = "tbl_Hdetes_sum";
constexpr const char* DETAIL_TABLE = "tbl_Hdetes";
constexpr const char* KEY_FIELD = "AZON";
constexpr int PROBE_PORT = 80;
constexpr int PROBE_TIMEOUT_MS = 2000;

// Sunday first, as QDate numbers Monday 1 to Sunday 7.
const char* WeekdayColumn(const QDate& Day) {
  static const char* const names[] = {"VASARNAP", "HETFO", "KEDD", "SZERDA", "CSUTORTOK", "PENTEK", "SZOMBAT"};
  // The remainder turns Sunday's 7 into 0 for VASARNAP and leaves Wednesday's 3 for SZERDA.
  return names[Day.dayOfWeek() % 7];
}

// Does no escaping, so Text must hold no quote; the formatted dates and times passed here hold
// none.
std::string Quoted(const QString& Text) { return "'" + Text.toStdString() + "'"; }

QString Text(const TMyField& Field) { return QString::fromStdString(Field.AsString()); }

}  // namespace

const TUiSettings::TDefaults& TAdSettings::Defaults() {
  static const TUiSettings::TDefaults defaults = {{"AdServer", ""},   {"AdPort", "3306"},   {"AdDatabase", "qaiw_PWID"},
                                                  {"AdUserName", ""}, {"AdPassword", ""}, {"ProbeHost", ""}};
  return defaults;
}

TAdSettings TAdSettings::From(const TUiSettings& Settings) {
  TAdSettings result;
  result.Server = Settings.Value("AdServer").trimmed().toStdString();
  bool ok = false;
  const unsigned port = Settings.Value("AdPort").toUInt(&ok);
  // Text that is no number, 0 or 70000 leaves the default port 3306 in place.
  if (ok && port > 0 && port < 65536) result.Port = port;
  const QString database = Settings.Value("AdDatabase").trimmed();
  if (!database.isEmpty()) result.Database = database.toStdString();
  result.UserName = Settings.Value("AdUserName").toStdString();
  result.Password = Settings.Value("AdPassword").toStdString();
  result.ProbeHost = Settings.Value("ProbeHost").trimmed().toStdString();
  return result;
}

std::string AdFilterText(int Kind, const QDateTime& Now) {
  const std::string d = Quoted(Now.date().toString("yyyy.MM.dd").left(10));
  const std::string t = Quoted(Now.time().toString("hh:mm").left(5));
  const std::string start = "NAPIMEGJKEZDTIME";
  const std::string end = "NAPIMEGJVEGETIME";
  // Both bounds count as inside. With 22:00 to 06:00 the first half fails at 23:30, but the second
  // holds, as 22:00 > 06:00 and 22:00 <= 23:30. At 12:00 neither half holds.
  const std::string window = "(((" + start + " <= " + t + ") and (" + end + " >= " + t + ")) or ((" + start + " > " +
                             end + ") and ((" + start + " <= " + t + ") or (" + end + " >= " + t + "))))";
  return "(DATKEZD <= " + d + ") and (DATVEG >= " + d + ") and " + window + " and (TIP = " + std::to_string(Kind) +
         ") and (" + WeekdayColumn(Now.date()) + " = true) and (HATRALEVOKLIKK > 0)";
}

TAdClient::TAdClient(TAdSettings Settings, TProbe Probe)
    : FSettings(std::move(Settings)), IdTCPClient1(std::move(Probe)), FRandom(std::random_device{}()) {
  if (!IdTCPClient1) IdTCPClient1 = [](const std::string& Host) { return NetProbe(Host, PROBE_PORT, PROBE_TIMEOUT_MS); };
}

TAdClient::~TAdClient() { Close(); }

// The answer is not kept: with a server and a probe host set, one CheckAdConnection probes two or
// three times.
bool TAdClient::CheckInternet() { return FSettings.ProbeHost.empty() || IdTCPClient1(FSettings.ProbeHost); }

bool TAdClient::Ready() const {
  return UniConnection1.Connected() && FMaster && FMaster->Active() && FDetail && FDetail->Active();
}

bool TAdClient::CheckAdConnection() {
  if (!FSettings.Configured()) return false;
  if (CheckInternet() && Ready()) return CheckInternet();
  if (!CheckInternet()) return false;
  try {
    if (!UniConnection1.Connected()) {
      // Tables made on the lost session go first; the null FMaster then makes the step below build
      // and link both again.
      FMaster.reset();
      FDetail.reset();
      dsr_Hdetes_sum = nullptr;
      UniConnection1.Connect({FSettings.Server, FSettings.Port, FSettings.Database, FSettings.UserName, FSettings.Password});
    }
    if (!FMaster) {
      FMaster = std::make_unique<TMyTable>(UniConnection1, MASTER_TABLE, KEY_FIELD);
      FDetail = std::make_unique<TMyTable>(UniConnection1, DETAIL_TABLE, KEY_FIELD);
      dsr_Hdetes_sum = FMaster.get();
      FDetail->SetMaster(dsr_Hdetes_sum, KEY_FIELD, KEY_FIELD);
    }
    if (!FMaster->Active()) FMaster->Open();
    // A detail that fails to open leaves the master open, so the next check has just the detail
    // left to open.
    try {
      if (!FDetail->Active()) FDetail->Open();
    } catch (const EMyError&) {
      // Reported by the readiness answer below.
    }
  } catch (const EMyError&) {
    // The areas are hidden until a later check succeeds.
  }
  return CheckInternet() && Ready();
}

std::optional<TAdvertisement> TAdClient::SelectAd(int Kind, const QDateTime& Now) {
  if (!Ready()) throw EMyError("The advertisement tables are not open");
  FMaster->SetFilter(AdFilterText(Kind, Now));
  FMaster->SetFiltered(true);
  FMaster->Refresh();
  const int count = FMaster->RecordCount();
  // Must come before the draw, whose range 1 to 0 would be invalid.
  if (count == 0) return std::nullopt;
  FMaster->First();
  std::uniform_int_distribution<int> draw(1, count);
  // With five matches and LastAdPick 2, a drawn 2 is thrown away and a 4 is kept. Below three
  // matches repeats are allowed; with a single match the loop could otherwise run forever.
  // LastAdPick starts at 0, which no draw yields, so the first draw stands.
  do AdPick = draw(FRandom);
  while (count >= 3 && AdPick == LastAdPick);
  LastAdPick = AdPick;
  if (AdPick > 1) FMaster->MoveBy(AdPick - 1);
  return Current();
}

TAdvertisement TAdClient::Current() const {
  TAdvertisement ad;
  ad.Key = FMaster->FieldByName(KEY_FIELD).AsString();
  // Without a detail row the answer carries just the key, and its Show flags stay false.
  if (FDetail->RecordCount() == 0) return ad;
  ad.Title = Text(FDetail->FieldByName("CIM"));
  ad.LineA = Text(FDetail->FieldByName("SORA"));
  ad.LineB = Text(FDetail->FieldByName("SORB"));
  ad.LineC = Text(FDetail->FieldByName("SORC"));
  ad.ShowA = FDetail->FieldByName("AMEGJELEN").AsBoolean();
  ad.ShowB = FDetail->FieldByName("BMEGJELEN").AsBoolean();
  ad.ShowC = FDetail->FieldByName("CMEGJELEN").AsBoolean();
  ad.Text = Text(FDetail->FieldByName("SZOVEG"));
  ad.ShowText = FDetail->FieldByName("SZOVEGMEGJELEN").AsBoolean();
  ad.Link = Text(FDetail->FieldByName("LINK"));
  ad.Picture = FDetail->BlobStream("KEP");
  return ad;
}

void TAdClient::CountDisplay(const std::string& Key) {
  if (!Ready()) throw EMyError("The advertisement tables are not open");
  FMaster->AddToRow(Key, {{"MEGJELENITVE", {1, false}}});
}

// HATRALEVOKLIKK is also tested by AdFilterText, so an advertisement with 1 click left no longer
// matches once this click is counted.
void TAdClient::CountClick(const std::string& Key) {
  if (!Ready()) throw EMyError("The advertisement tables are not open");
  FMaster->AddToRow(Key, {{"KLIKKELVE", {1, false}}, {"HATRALEVOKLIKK", {-1, true}}});
}

// May be called repeatedly: the null tests skip tables already gone, as when the destructor runs
// after an earlier Close.
void TAdClient::Close() {
  if (FDetail) FDetail->Close();
  if (FMaster) FMaster->Close();
  FDetail.reset();
  FMaster.reset();
  dsr_Hdetes_sum = nullptr;
  UniConnection1.Disconnect();
}
