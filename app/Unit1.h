// The main window: the menu that opens the other windows, the status bar
// that shows the menu hints, the advertisement banner with its timer and the
// picture pop-up, the close and exit questions and the update launch. It
// owns the joke database of the current folder with its two tables, the
// advertisement service and the windows it opens; every road out of the
// program closes the tables and the session. GUI thread only.
#pragma once
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>

#include <functional>
#include <memory>

#include "AdService.h"
#include "AdWidgets.h"
#include "engine/components/CvxDataSet.h"

class TForm2;
class TForm3;
class TForm5;
class TForm6;
class TForm7;
class TForm9;
class TForm10;
class TForm11;

inline const QString MAIN_CAPTION = QStringLiteral("Mirthel Revelo V2.1.0.0 - Vicc gyűjtemény");
inline const QString APPLICATION_TITLE = QStringLiteral(" Mirthel Revelo - Vicc gyűjtemény");

// The first step of the program's start: the application's title, which
// captions the boxes of uncaught errors and never the windows.
void InitializeApplication();

class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  // Starts a program with arguments in the current folder; tests replace it.
  using TStarter = std::function<bool(const QString& Program, const QStringList& Arguments)>;

  explicit TForm1(TAdSettings Settings, TAdClient::TProbe Probe = {}, QWidget* Parent = nullptr);
  ~TForm1() override;

  TAdService* AdService() { return FService.get(); }
  TForm2* Form2() { return FForm2.get(); }
  TForm3* Form3() { return FForm3.get(); }
  TForm5* Form5() { return FForm5.get(); }
  TForm6* Form6() { return FForm6.get(); }
  TForm7* Form7() { return FForm7.get(); }
  TForm9* Form9() { return FForm9.get(); }
  TForm10* Form10() { return FForm10.get(); }
  TForm11* Form11() { return FForm11.get(); }
  void SetStarter(TStarter Starter) { FStarter = std::move(Starter); }

  // The menus and their items.
  QMenu* Mveletek1;
  QMenu* ttekints1;
  QMenu* Informci1;
  QMenu* Frissts1;
  QMenu* Kilps1;
  QAction* Adatkarbantarts1;
  QAction* Norml1;
  QAction* Vletlenszer1;
  QAction* Szrs1;
  QAction* Statisztika1;
  QAction* Lers1;
  QAction* Keress3;
  QAction* Nvjegy1;
  QAction* Befejezs1;
  // The banner: title, three lines, link.
  TClickGroupBox* GroupBox1;
  TClickLabel* Label2;
  TClickLabel* Label3;
  TClickLabel* Label4;
  TClickLabel* Label5;
  TClickLabel* Label6;
  QTimer* Timer1;
  bool v_conn = false;
  // The joke database of the current folder: Table1 is Datas in the order
  // of its index TIP, Table2 the random selection Datas_tmp.
  std::unique_ptr<TCvxDatabase> CvxDatabase1;
  std::unique_ptr<TCvxTable> Table1;
  std::unique_ptr<TCvxTable> Table2;
  std::unique_ptr<TDataSource> DataSource1;
  std::unique_ptr<TDataSource> DataSource2;

  // Every 14000 ms: the banner (ShowBannerAd).
  void Timer1Timer();
  // Maybe the picture pop-up, then a banner.
  void ShowBannerAd();
  // Asks for a picture advertisement and opens the pop-up with it.
  void ShowPictureAdWindow();
  // The menu items that open their window modally.
  void Adatkarbantarts1Click();
  void Norml1Click();
  void Vletlenszer1Click();
  void Szrs1Click();
  void Statisztika1Click();
  void Nvjegy1Click();
  // A click on the banner counts against its advertisement and opens its link.
  void Label6Click();
  // The exit question of the menu item "Befejezés".
  void Befejezs1Click();
  // The update launch of the menu item "Keresés".
  void Keress3Click();
  // The manual "Leírás.pdf" of the current folder.
  void Lers1Click();

 protected:
  void showEvent(QShowEvent* Event) override;
  // Shows the long hints of the controls of every window of the program in
  // this window's status bar, as those of its own menu; the toolkit stops a
  // hint at the border of its own window.
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void FormCreate();
  // Opens the tables, notes the time of the last picture and shows a banner.
  void FormShow();
  // The close question; No keeps the window open.
  void FormClose(QCloseEvent* Event);
  void CreateWindows();
  void OpenTables();
  // Asks before a joke is deleted; No aborts the delete silently.
  void Table1BeforeDelete();
  void Table1AfterPost();
  void Table1AfterDelete();
  void BuildMenu();
  void BuildBanner();
  void Answered(int Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture);
  void BannerAnswered(bool Connected, bool Found, const TAdvertisement& Ad);
  void PictureAnswered(bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture);
  // An advertisement failure after the connection check: one box, never a
  // second one over it.
  void AdFailed(const QString& Text);
  // Closes the joke tables and their session, the advertisement tables and
  // their session; every road out ends here.
  void Finish();

  std::unique_ptr<TAdService> FService;
  std::unique_ptr<TForm6> FForm6;
  std::unique_ptr<TForm2> FForm2;
  std::unique_ptr<TForm5> FForm5;
  std::unique_ptr<TForm7> FForm7;
  std::unique_ptr<TForm9> FForm9;
  std::unique_ptr<TForm10> FForm10;
  std::unique_ptr<TForm11> FForm11;
  std::unique_ptr<TForm3> FForm3;
  TAdShown FBanner;
  // Started at start-up and restarted at every picture pop-up decision.
  QElapsedTimer LastPictureAdTime;
  bool FPictureRequested = false;
  bool FEnding = false;
  bool FShowingAdFailure = false;
  TStarter FStarter;
};
