/*
 * The main window owns the database, its two tables, the ad service and every other window, and
 * joins them together. The constructor builds the data objects first, then the windows that refer
 * to them, then the signal connections; the tables open only when the window is shown. A timer
 * drives the ads: it asks the service, whose answers come back as signals that fill the banner or
 * open the picture window. Closing the window, the exit item and the update item all pass through
 * Finish, with FEnding marking that the decision to leave has been made.
 */
#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QStatusTipEvent>
#include <QStyle>

#include "JokeTables.h"
#include "JokeWindows.h"
#include "Unit10.h"
#include "Unit11.h"
#include "Unit2.h"
#include "Unit3.h"
#include "Unit5.h"
#include "Unit6.h"
#include "Unit7.h"
#include "Unit9.h"
#include "platform/ui/UiMessages.h"
#include "platform/ui/UiWebLink.h"
#include "updater/UpdateFile.h"

namespace {

const QString EXIT_HINT = QStringLiteral("Program használatának befejezése !");
const QString EXIT_QUESTION = QStringLiteral("Biztosan be kívánja fejezni a program használatát ?");
const QString EXIT_CAPTION = QStringLiteral("Program vége:");
const QString MANUAL_FILE = QStringLiteral("Leírás.pdf");
// At least three whole minutes lie between two picture pop-up decisions.
constexpr qint64 PICTURE_PERIOD_MS = 3 * 60 * 1000;

QAction* Item(QMenu* Menu, const QString& Caption, const QString& Hint) {
  QAction* action = Menu->addAction(Caption);
  action->setStatusTip(Hint);
  return action;
}

QMenu* SubMenu(QWidget* Parent, const QString& Caption, const QString& Hint) {
  auto* menu = new QMenu(Caption, Parent);
  menu->menuAction()->setStatusTip(Hint);
  return menu;
}

// The updater beside the program, else in the current folder.
QString UpdaterPath() {
  for (const QString& folder : {QCoreApplication::applicationDirPath(), QDir::currentPath()}) {
    const QFileInfo info(folder + "/update");
    if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
  }
  // With no updater found the path beside the program is still returned, so the caller has a name
  // to start.
  return QCoreApplication::applicationDirPath() + "/update";
}

}  // namespace

void InitializeApplication() { UiSetApplicationTitle(APPLICATION_TITLE); }

// The service is created in the initializer list because CreateWindows hands its pointer to
// several windows.
TForm1::TForm1(TAdSettings Settings, TAdClient::TProbe Probe, QWidget* Parent)
    : QMainWindow(Parent), FService(std::make_unique<TAdService>(std::move(Settings), std::move(Probe))) {
  setWindowTitle(MAIN_CAPTION);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(640, 480);
  // Centred in the area the desktop leaves free: on 1920 x 1040 at the origin the corner lands at
  // 640, 280.
  setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen()->availableGeometry()));
  setStyleSheet("QMainWindow { background: silver; }");
  BuildMenu();
  BuildBanner();
  statusBar()->setSizeGripEnabled(false);
  // Held as a function member, so the way of starting a program can be exchanged. A detached
  // process outlives this one, and it gets the current folder as its own, where Keress3Click
  // writes the update file.
  FStarter = [](const QString& Program, const QStringList& Arguments) {
    return QProcess::startDetached(Program, Arguments, QDir::currentPath());
  };
  // Must precede CreateWindows, which dereferences the tables and data sources made here.
  FormCreate();
  CreateWindows();
  connect(FService.get(), &TAdService::AdReady, this, &TForm1::Answered);
  // The link opens only when the service reports the click as counted, not at the click itself.
  connect(FService.get(), &TAdService::ClickCounted, this, [](int, const QString& Link) { UiOpenWebLink(Link); });
  connect(FService.get(), &TAdService::Failed, this, &TForm1::AdFailed);
  Timer1 = new QTimer(this);
  Timer1->setInterval(14000);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  Timer1->start();
  // Watching the whole application is what lets eventFilter see status tips raised in the other
  // windows.
  qApp->installEventFilter(this);
}

// Finish may already have run on the way out, so everything it does must bear a second call.
TForm1::~TForm1() { Finish(); }

// Creates and links the data objects without opening anything. The tables refer to the database by
// name, so its name is set before they are set up.
void TForm1::FormCreate() {
  CvxDatabase1 = std::make_unique<TCvxDatabase>();
  CvxDatabase1->Name = "CvxDatabase1";
  CvxDatabase1->SetDatabaseName(u"CvxDatabase1");
  CvxDatabase1->SetDatabaseType(CvxDataSet::dbtDirectory);
  CvxDatabase1->FlushMode = tfmDefault;
  CvxDatabase1->SetIndexPageSize(4096);
  CvxDatabase1->SetBlobBlockSize(512);
  CvxDatabase1->SetLocation(U(QDir::currentPath()));
  Table1 = std::make_unique<TCvxTable>();
  Table1->Name = "Table1";
  SetUpJokeTable(*Table1, CvxDatabase1->DatabaseName(), JOKE_TABLE);
  Table1->SetIndexName(JOKE_INDEX);
  // The handlers below use FForm2, which doesn't exist yet at this point. That holds as long as
  // Table1 stays closed until CreateWindows has run.
  Table1->BeforeDelete = [this](TDataSet&) { Table1BeforeDelete(); };
  Table1->AfterPost = [this](TDataSet&) { Table1AfterPost(); };
  Table1->AfterDelete = [this](TDataSet&) { Table1AfterDelete(); };
  Table2 = std::make_unique<TCvxTable>();
  Table2->Name = "Table2";
  SetUpJokeTable(*Table2, CvxDatabase1->DatabaseName(), JOKE_TMP_TABLE);
  DataSource1 = std::make_unique<TDataSource>();
  DataSource1->SetDataSet(Table1.get());
  DataSource2 = std::make_unique<TDataSource>();
  DataSource2->SetDataSet(Table2.get());
  v_conn = false;
}

// Each window after the windows it opens; all stay hidden until opened.
void TForm1::CreateWindows() {
  // Each window has two owners, the unique_ptr and this parent. The members are destroyed before
  // the QObject base deletes its children, and a dying child leaves its parent's list, so none is
  // deleted twice.
  FForm6 = std::make_unique<TForm6>(*Table1, this);
  FForm2 = std::make_unique<TForm2>(*Table1, *DataSource1, *FForm6, this);
  FForm5 = std::make_unique<TForm5>(*DataSource1, *FForm6, FService.get(), this);
  FForm7 = std::make_unique<TForm7>(FService.get(), this);
  FForm9 = std::make_unique<TForm9>(CvxDatabase1->DatabaseName(), this);
  FForm10 = std::make_unique<TForm10>(*Table2, *DataSource2, this);
  FForm11 = std::make_unique<TForm11>(*Table1, *Table2, *FForm10, this);
  FForm3 = std::make_unique<TForm3>(FService.get(), this);
}

void TForm1::OpenTables() {
  // The order is fixed: the tables can only be ensured in an open database, and only then is it
  // certain that there is something to open.
  CvxDatabase1->Open();
  EnsureJokeTables(*CvxDatabase1);
  Table1->Open();
  Table2->Open();
}

// The maintenance window's count follows every post and delete, also while
// that window is hidden.
void TForm1::Table1AfterPost() { FForm2->ShowCount(); }
void TForm1::Table1AfterDelete() { FForm2->ShowCount(); }

void TForm1::Table1BeforeDelete() {
  // The exception is what stops the delete; under Guarded it ends the action without an error box.
  if (!UiAskYesNo(QStringLiteral("Biztosan törölhető ?"), QStringLiteral("Törlés jóváhagyás:"))) throw EAbort();
}

void TForm1::BuildMenu() {
  Mveletek1 = SubMenu(this, QStringLiteral("Műveletek"), QStringLiteral("Program eljárásai !"));
  Adatkarbantarts1 = Item(Mveletek1, QStringLiteral("Adatkarbantartás"), QStringLiteral("Adatok karbantartása !"));
  Mveletek1->addSeparator();
  // A submenu is filled first and joins its parent by addMenu; the place of that call among the
  // others decides its position in the menu.
  ttekints1 = SubMenu(this, QStringLiteral("Áttekintés"), QStringLiteral("Tárolt viccek áttekintése !"));
  Norml1 = Item(ttekints1, QStringLiteral("Normál"), QStringLiteral("Viccek áttekintése !"));
  Vletlenszer1 = Item(ttekints1, QStringLiteral("Véletlenszerű"), QStringLiteral("Viccek áttekintése véletlen sorrend szerint !"));
  Mveletek1->addMenu(ttekints1);
  Mveletek1->addSeparator();
  Szrs1 = Item(Mveletek1, QStringLiteral("Szűrés"), QStringLiteral("Megjelenítendő adatok szűrése !"));
  Mveletek1->addSeparator();
  Statisztika1 = Item(Mveletek1, QStringLiteral("Statisztika"), QStringLiteral("Vicc adatok megoszlása típus szerint !"));

  Informci1 = SubMenu(this, QStringLiteral("Információ"), QStringLiteral("Programmal kapcsolatos információk !"));
  Lers1 = Item(Informci1, QStringLiteral("Leírás"), QStringLiteral("Program használatának leírása !"));
  Informci1->addSeparator();
  Frissts1 = SubMenu(this, QStringLiteral("Frissítés"), QStringLiteral("Verzió frissítés keresése (internet kapcsolat szükséges) !"));
  Keress3 = Item(Frissts1, QStringLiteral("Keresés"), QStringLiteral("Újabb verzió keresése, frissítés végrehajtása !"));
  Informci1->addMenu(Frissts1);
  Informci1->addSeparator();
  Nvjegy1 = Item(Informci1, QStringLiteral("Névjegy"), QStringLiteral("Program bemutatkozása !"));

  Kilps1 = SubMenu(this, QStringLiteral("Kilépés"), EXIT_HINT);
  Befejezs1 = Item(Kilps1, QStringLiteral("Befejezés"), EXIT_HINT);

  menuBar()->addMenu(Mveletek1);
  menuBar()->addMenu(Informci1);
  menuBar()->addMenu(Kilps1);
  connect(Lers1, &QAction::triggered, this, &TForm1::Lers1Click);
  connect(Keress3, &QAction::triggered, this, &TForm1::Keress3Click);
  connect(Adatkarbantarts1, &QAction::triggered, this, &TForm1::Adatkarbantarts1Click);
  connect(Norml1, &QAction::triggered, this, &TForm1::Norml1Click);
  connect(Vletlenszer1, &QAction::triggered, this, &TForm1::Vletlenszer1Click);
  connect(Szrs1, &QAction::triggered, this, &TForm1::Szrs1Click);
  connect(Statisztika1, &QAction::triggered, this, &TForm1::Statisztika1Click);
  connect(Nvjegy1, &QAction::triggered, this, &TForm1::Nvjegy1Click);
  connect(Befejezs1, &QAction::triggered, this, &TForm1::Befejezs1Click);
}

// The windows are built once and reused, so they keep their state between openings. exec runs an
// event loop of its own, so the timer and the ad answers go on while one is open.
void TForm1::Adatkarbantarts1Click() { FForm2->exec(); }
void TForm1::Norml1Click() { FForm5->exec(); }
void TForm1::Vletlenszer1Click() { FForm11->exec(); }
void TForm1::Szrs1Click() { FForm6->exec(); }
void TForm1::Statisztika1Click() { FForm9->exec(); }
void TForm1::Nvjegy1Click() { FForm7->exec(); }

void TForm1::BuildBanner() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  GroupBox1 = new TClickGroupBox(QStringLiteral(" Hirdetés "), central);
  GroupBox1->setGeometry(150, 300, 340, 120);
  GroupBox1->setStyleSheet("QGroupBox { background: #fffbf0; }");
  GroupBox1->setCursor(Qt::PointingHandCursor);
  // Every line of the ad leads to the same click handler as the box around it, so the whole banner
  // acts as one link.
  const auto label = [this](int Top) {
    auto* l = new TClickLabel(GroupBox1);
    l->setGeometry(8, Top, 324, 16);
    connect(l, &TClickLabel::clicked, this, &TForm1::Label6Click);
    return l;
  };
  Label2 = label(18);
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  Label2->setStyleSheet("color: purple;");
  Label3 = label(38);
  Label4 = label(56);
  Label5 = label(74);
  for (QLabel* line : {Label3, Label4, Label5}) line->setStyleSheet("color: blue;");
  Label6 = label(96);
  AdStyleLink(*Label6);
  connect(GroupBox1, &TClickGroupBox::clicked, this, &TForm1::Label6Click);
}

// A status tip normally reaches only the window it arises in. Tips from windows directly parented
// to this one are shown in its status bar as well; its own tips take the usual path. The event is
// passed on in both cases.
bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::StatusTip && Watched->isWidgetType()) {
    const QWidget* window = static_cast<QWidget*>(Watched)->window();
    if (window != this && window->parentWidget() == this)
      statusBar()->showMessage(static_cast<QStatusTipEvent*>(Event)->tip());
  }
  return QMainWindow::eventFilter(Watched, Event);
}

void TForm1::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  FormShow();
}

void TForm1::FormShow() {
  // A failure shows the error box, and the window and its ads carry on without the tables.
  Guarded([this] { OpenTables(); });
  // Starting the clock here keeps the first picture ad at least three minutes away.
  LastPictureAdTime.start();
  ShowBannerAd();
}

void TForm1::Timer1Timer() { ShowBannerAd(); }

void TForm1::ShowBannerAd() {
  // Looked at only on timer ticks: counted from the clock's start, tick 12 at 168 s is too early
  // and tick 13 at 182 s is due. The clock restarts before the conditions are checked, so a turn
  // missed while offline or with the picture window open is not made up; the next comes three
  // minutes later.
  if (LastPictureAdTime.isValid() && LastPictureAdTime.elapsed() >= PICTURE_PERIOD_MS) {
    LastPictureAdTime.restart();
    if (v_conn && !FForm3->isVisible()) ShowPictureAdWindow();
  }
  FService->Request(aaBanner);
}

void TForm1::ShowPictureAdWindow() {
  // Marks the request as one that may open the window, since the answer alone doesn't tell who
  // asked.
  FPictureRequested = true;
  FService->Request(aaPicture);
}

// One signal serves both areas, and Area sends the answer to its handler.
void TForm1::Answered(int Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture) {
  if (Area == aaBanner) BannerAnswered(Connected, Found, Ad);
  if (Area == aaPicture) PictureAnswered(Connected, Found, Ad, Picture);
}

void TForm1::BannerAnswered(bool Connected, bool Found, const TAdvertisement& Ad) {
  v_conn = Connected;
  // The old ad is wiped before anything else, so an answer without an ad can't leave a stale text
  // or a stale click target. Offline the box disappears; connected but without an ad it stays,
  // empty.
  for (QLabel* l : {Label2, Label3, Label4, Label5, Label6}) l->clear();
  FBanner = {};
  GroupBox1->setVisible(Connected);
  if (!Connected || !Found) return;
  Label3->setVisible(Ad.ShowA);
  Label4->setVisible(Ad.ShowB);
  Label5->setVisible(Ad.ShowC);
  Label2->setText(Ad.Title);
  Label3->setText(Ad.LineA);
  Label4->setText(Ad.LineB);
  Label5->setText(Ad.LineC);
  Label6->setText(Ad.Link);
  // Kept for Label6Click: the key identifies the ad to the service and the link is what opens
  // afterwards.
  FBanner = {Ad.Key, Ad.Link};
}

void TForm1::PictureAnswered(bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture) {
  // Read and cleared on every picture answer, also a failed one, so an old request can't open the
  // window later.
  const bool opening = std::exchange(FPictureRequested, false);
  v_conn = Connected;
  GroupBox1->setVisible(Connected);
  if (!Connected || !Found) return;
  if (FForm3->isVisible()) return FForm3->LoadPictureAd(Ad, Picture);  // "Következő hirdetés"
  // The picture window was closed before its answer came; the picture is dropped.
  if (!opening) return;
  FForm3->LoadPictureAd(Ad, Picture);
  // open returns at once, unlike exec, so this slot doesn't hold up the service's signal.
  FForm3->open();
}

void TForm1::AdFailed(const QString& Text) {
  // Failures that arrive while the box is up are dropped; otherwise a request every 14 seconds
  // could stack box upon box.
  if (std::exchange(FShowingAdFailure, true)) return;
  UiShowMessage(Text, UiApplicationTitle());
  FShowingAdFailure = false;
}

void TForm1::Label6Click() {
  // An empty key means no ad is shown, so there is nothing to count or open.
  if (FBanner.Key.empty()) return;
  FService->Click(aaBanner, FBanner.Key, FBanner.Link);
}

// Tables close before their database. The service is closed outside Guarded, so it is reached even
// when closing a table fails. The null checks allow a call before everything has been created.
void TForm1::Finish() {
  Guarded([this] {
    if (Table1) Table1->Close();
    if (Table2) Table2->Close();
    if (CvxDatabase1) CvxDatabase1->Close();
  });
  if (FService) FService->Close();
}

void TForm1::closeEvent(QCloseEvent* Event) { FormClose(Event); }

void TForm1::FormClose(QCloseEvent* Event) {
  // Already decided by the menu or the updater: a close event sent by quit must not ask a second
  // time.
  if (FEnding) {
    Event->accept();
    return;
  }
  statusBar()->showMessage(EXIT_HINT);
  if (!UiAskYesNo(EXIT_QUESTION, EXIT_CAPTION)) {
    // Refusing the event keeps the window open, with timer and tables untouched.
    Event->ignore();
    return;
  }
  statusBar()->clearMessage();
  FEnding = true;
  // The timer stops before Finish, so no tick sends a request to a closed service.
  Timer1->stop();
  Finish();
  Event->accept();
}

void TForm1::Befejezs1Click() {
  statusBar()->showMessage(EXIT_HINT);
  const bool yes = UiAskYesNo(EXIT_QUESTION, EXIT_CAPTION);
  statusBar()->clearMessage();
  if (!yes) return;
  // Set before quit, so that FormClose lets the window go without asking again.
  FEnding = true;
  Timer1->stop();
  Finish();
  QApplication::quit();
}

void TForm1::Keress3Click() {
  try {
    // Written before the updater starts, because the updater receives only the file's name. If
    // writing fails, the program stays open with everything still running.
    WriteUpdateFile((QDir::currentPath() + "/" + UPDATE_FILE_NAME).toStdString(), MirthelUpdateValues());
  } catch (const std::exception& error) {
    UiShowException(error);
    return;
  }
  FStarter(UpdaterPath(), {QString::fromLatin1(UPDATE_FILE_NAME)});
  // Leaves without the exit question, since the updater is to take over from here.
  FEnding = true;
  Timer1->stop();
  Finish();
  QApplication::quit();
}

void TForm1::Lers1Click() {
  // The answer false covers a missing file as well as a missing reader, hence one message naming
  // both.
  if (!UiOpenFile(QDir::currentPath() + "/" + MANUAL_FILE))
    UiShowMessage(QStringLiteral("Leírás.pdf állomány nem található vagy nincs telepítve Acrobat olvasó program !!!"),
                  UI_CAPTION_ERROR);
}
