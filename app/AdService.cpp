#include "AdService.h"

#include <QDateTime>
#include <QMetaObject>
#include <QSemaphore>

#include <utility>

#include "platform/jpeg/JpgImage.h"

Q_DECLARE_METATYPE(TAdvertisement)

// Runs the client on the worker thread; its slots are invoked queued.
class TAdWorker : public QObject {
 public:
  TAdWorker(TAdService& Service, TAdSettings Settings, TAdClient::TProbe Probe)
      : FService(Service), FClient(std::move(Settings), std::move(Probe)) {}

  void Request(TAdArea Area) {
    const bool connected = FClient.CheckAdConnection();
    if (!connected) return Answer(Area, false, false, {}, {});
    try {
      const auto ad = FClient.SelectAd(AdKindOf(Area), QDateTime::currentDateTime());
      if (!ad) return Answered(Area, true, false, {}, {});
      FClient.CountDisplay(ad->Key);
      QImage picture;
      if (Area == aaPicture) picture = Picture(ad->Picture);
      Answered(Area, true, true, *ad, picture);
    } catch (const std::exception& error) {
      Fail(error);
      Answer(Area, false, false, {}, {});
    }
  }

  void Click(TAdArea Area, const std::string& Key, const QString& Link) {
    try {
      if (!FClient.CheckAdConnection()) return;
      FClient.CountClick(Key);
      FFailing = false;
      emit FService.ClickCounted(Area, Link);
    } catch (const std::exception& error) {
      Fail(error);
    }
  }

  void Close() { FClient.Close(); }

 private:
  // A request that the server answered ends a failure: the next one gets
  // its box again.
  void Answered(TAdArea Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture) {
    FFailing = false;
    Answer(Area, Connected, Found, Ad, Picture);
  }

  // A server that goes away fails every request queued behind the first one:
  // the first failure is reported, the session is dropped so that the next
  // connection check reconnects (or hides the areas quietly), and nothing more
  // is reported until the server has answered again.
  void Fail(const std::exception& Error) {
    FClient.Close();
    if (std::exchange(FFailing, true)) return;
    emit FService.Failed(QString::fromUtf8(Error.what()));
  }

  void Answer(TAdArea Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture) {
    emit FService.AdReady(Area, Connected, Found, Ad, Picture);
  }

  static QImage Picture(const std::string& Data) {
    const TJpegImage image = JpegDecode(Data);
    QImage picture(image.Rgb.data(), image.Width, image.Height, image.Width * 3, QImage::Format_RGB888);
    return picture.copy();
  }

  TAdService& FService;
  TAdClient FClient;
  bool FFailing = false;
};

int AdKindOf(TAdArea Area) {
  switch (Area) {
    case aaBanner: return akBanner;
    case aaBrowseBox:
    case aaAboutBox: return akBox;
    case aaPicture: return akPicture;
  }
  return akBanner;
}

TAdService::TAdService(TAdSettings Settings, TAdClient::TProbe Probe, QObject* Parent) : QObject(Parent) {
  qRegisterMetaType<TAdvertisement>();
  FWorker = new TAdWorker(*this, std::move(Settings), std::move(Probe));
  FWorker->moveToThread(&FThread);
  FThread.start();
}

TAdService::~TAdService() {
  Close();
  FThread.quit();
  FThread.wait();
  delete FWorker;
}

void TAdService::Request(TAdArea Area) {
  QMetaObject::invokeMethod(FWorker, [worker = FWorker, Area] { worker->Request(Area); }, Qt::QueuedConnection);
}

void TAdService::Click(TAdArea Area, const std::string& Key, const QString& Link) {
  QMetaObject::invokeMethod(FWorker, [worker = FWorker, Area, Key, Link] { worker->Click(Area, Key, Link); },
                            Qt::QueuedConnection);
}

bool TAdService::Close(int TimeoutMs) {
  if (!FThread.isRunning()) return true;
  auto done = std::make_shared<QSemaphore>();
  QMetaObject::invokeMethod(FWorker, [worker = FWorker, done] { worker->Close(); done->release(); },
                            Qt::QueuedConnection);
  return done->tryAcquire(1, TimeoutMs);
}
