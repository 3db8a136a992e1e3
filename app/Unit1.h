// The main window: the menu that opens the other windows, the status bar
// that shows the menu hints, the advertisement banner with its timer and the
// picture pop-up, the close and exit questions and the update launch. It
// owns the advertisement service and the windows it opens. GUI thread only.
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

class TForm3;
class TForm7;

inline const QString MAIN_CAPTION = QStringLiteral("Mirthel Revelo V2.1.0.0 - Vicc gyűjtemény");
inline const QString APPLICATION_TITLE = QStringLiteral(" Mirthel Revelo - Vicc gyűjtemény");

class TForm1 : public QMainWindow {
  Q_OBJECT
 public:
  // Starts a program with arguments in the current folder; tests replace it.
  using TStarter = std::function<bool(const QString& Program, const QStringList& Arguments)>;

  explicit TForm1(TAdSettings Settings, TAdClient::TProbe Probe = {}, QWidget* Parent = nullptr);
  ~TForm1() override;

  TAdService* AdService() { return FService.get(); }
  TForm7* Form7() { return FForm7.get(); }
  TForm3* Form3() { return FForm3.get(); }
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

  // Timer1's work: maybe the picture pop-up, then a banner.
  void ShowBannerAd();
  // Asks for a picture advertisement and opens the pop-up with it.
  void ShowPictureAdWindow();
  // The exit question of the menu item "Befejezés".
  void Befejezs1Click();
  // The update launch of the menu item "Keresés".
  void Keress3Click();
  // The manual "Leírás.pdf" of the current folder.
  void Lers1Click();

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void BuildMenu();
  void BuildBanner();
  void Answered(int Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture);
  void BannerAnswered(bool Connected, bool Found, const TAdvertisement& Ad);
  void PictureAnswered(bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture);
  void BannerClick();
  // Closes the advertisement tables and the session; every road out ends here.
  void Finish();

  std::unique_ptr<TAdService> FService;
  std::unique_ptr<TForm7> FForm7;
  std::unique_ptr<TForm3> FForm3;
  TAdShown FBanner;
  QElapsedTimer FLastPictureAdTime;
  bool FPictureRequested = false;
  bool FEnding = false;
  TStarter FStarter;
};
