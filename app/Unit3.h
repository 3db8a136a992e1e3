// The picture advertisement pop-up: the button "Következő hirdetés", the
// picture and its link. It shows what the advertisement service answers for
// the picture area; a click on the picture or the link counts against the
// advertisement shown. GUI thread only; owned by the main window.
#pragma once
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QPushButton>

#include "AdWidgets.h"

class TForm3 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm3(TAdService* Service, QWidget* Parent = nullptr);

  // Shows Ad with its decoded Picture (LoadPictureAd).
  void LoadPictureAd(const TAdvertisement& Ad, const QImage& Picture);

  QPushButton* BitBtn1;
  QFrame* Panel2;
  TClickLabel* Image1;
  TClickLabel* Label1;

 private:
  // A click on the picture or the link counts against the advertisement
  // shown and opens its link.
  void Label1Click();

  TAdService* FService;
  TAdShown FShown;
};
