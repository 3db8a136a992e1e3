/*
 * Builds the filter dialog and hands the chosen operator and category to FFilter, which works on
 * the table given to the constructor. Showing the dialog and pressing the set button both finish
 * by asking FFilter.On(), so the label reports the filter's own state even when the radio buttons
 * say something else. The texts of the two boxes matter only for switching on.
 */
#include "Unit6.h"

#include <QLineEdit>

#include "JokeTables.h"
#include "JokeWindows.h"
#include "platform/ui/UiMessages.h"

namespace {

const QString STATE_ON = QStringLiteral("Bekapcsolva");
const QString STATE_OFF = QStringLiteral("Kikapcsolva");
constexpr int WINDOW_WIDTH = 360;

QComboBox* Combo(QWidget* Parent, const QStringList& Items, int Left, int Width) {
  auto* combo = new QComboBox(Parent);
  combo->setEditable(true);
  // The box is editable, so without this Enter would add the typed text to the list.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->addItems(Items);
  // Nothing is preselected, so the text stays empty until the user picks or types something.
  combo->setCurrentIndex(-1);
  combo->setGeometry(Left, 104, Width, 24);
  return combo;
}

}  // namespace

TForm6::TForm6(TCvxTable& Table, QWidget* Parent) : QDialog(Parent), FFilter(Table) {
  SetUpJokeWindow(*this, QStringLiteral(" Megjelenítendő adatok szűrése:"), WINDOW_WIDTH, 180);
  BitBtn1 = AddTopPanel(*this, WINDOW_WIDTH);
  Label1 = new QLabel(QStringLiteral("Szűrés"), this);
  Label1->setGeometry(8, 52, 60, 16);
  Label2 = new QLabel(this);
  Label2->setGeometry(70, 52, 120, 16);
  BitBtn2 = new QPushButton(QStringLiteral("Beállít"), this);
  BitBtn2->setGeometry(WINDOW_WIDTH - 112, 46, 104, 29);
  SetHint(*BitBtn2, QStringLiteral("Megadott szűrési feltétel beállítása !"));
  Label3 = new QLabel(QStringLiteral("Típus"), this);
  Label3->setGeometry(8, 108, 40, 16);
  ComboBox1 = Combo(this, JokeFilterOperators(), 52, 56);
  ComboBox2 = Combo(this, FilterCategories(), 114, WINDOW_WIDTH - 122);
  ComboBox2->lineEdit()->setMaxLength(30);
  OnKeyPress(*ComboBox1, [this](QKeyEvent& Key) { return ComboBox1KeyPress(Key); });
  OnKeyPress(*ComboBox2, [this](QKeyEvent& Key) { return ComboBox2KeyPress(Key); });
  RadioButton1 = new QRadioButton(STATE_ON, this);
  RadioButton1->setGeometry(52, 144, 120, 20);
  RadioButton2 = new QRadioButton(STATE_OFF, this);
  RadioButton2->setGeometry(180, 144, 120, 20);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm6::BitBtn2Click);
}

bool TForm6::ComboBox1KeyPress(QKeyEvent& Key) { return MoveFocusOnEnter(*ComboBox1, Key); }
bool TForm6::ComboBox2KeyPress(QKeyEvent& Key) { return MoveFocusOnEnter(*ComboBox2, Key); }

void TForm6::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The radio buttons follow the filter at each show, so a choice left unapplied earlier is
  // dropped; the operator and category texts stay.
  ShowState();
  (FFilter.On() ? RadioButton1 : RadioButton2)->setChecked(true);
}

void TForm6::ShowState() { Label2->setText(FFilter.On() ? STATE_ON : STATE_OFF); }

void TForm6::BitBtn2Click() {
  if (RadioButton1->isChecked()) {
    try {
      FFilter.SwitchOn(ComboBox1->currentText(), ComboBox2->currentText());
    } catch (const std::exception&) {
      UiShowMessage(QStringLiteral("Hibás a szűrési feltétel !!!"), QStringLiteral("Szűrő beállítása:"));
    }
  } else if (RadioButton2->isChecked()) {
    Guarded([this] { FFilter.SwitchOff(); });
  }
  // After a refused filter the label shows what FFilter reports, while the first radio button
  // stays checked for another try.
  ShowState();
}
