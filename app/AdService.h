// The advertisement service of the windows: a worker thread that owns the
// advertisement client, so that the probe and the queries never block the
// GUI. Requests are queued to the worker; answers come back to the GUI
// thread through queued signals. Created and destroyed on the GUI thread;
// the destructor closes the tables and the session and joins the worker.
#pragma once
#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

#include "AdClient.h"

// The places where advertisements are shown.
enum TAdArea { aaBanner, aaBrowseBox, aaAboutBox, aaPicture };

// The kind of advertisement an area shows.
int AdKindOf(TAdArea Area);

class TAdWorker;

class TAdService : public QObject {
  Q_OBJECT
 public:
  explicit TAdService(TAdSettings Settings, TAdClient::TProbe Probe = {}, QObject* Parent = nullptr);
  ~TAdService() override;

  // Checks the connection and, when it is up, selects, counts and loads one
  // advertisement for Area; answered by AdReady.
  void Request(TAdArea Area);
  // Counts a click on the advertisement Key shown in Area; ClickCounted
  // follows with Link.
  void Click(TAdArea Area, const std::string& Key, const QString& Link);
  // Closes the tables and the session; waits for the worker up to
  // TimeoutMs. Answers whether it finished in time.
  bool Close(int TimeoutMs = 5000);

 signals:
  // Connected false: the area is hidden. Found false: nothing to show.
  void AdReady(int Area, bool Connected, bool Found, const TAdvertisement& Ad, const QImage& Picture);
  void ClickCounted(int Area, const QString& Link);
  // An error after the connection check; the text holds no password.
  void Failed(const QString& Text);

 private:
  QThread FThread;
  TAdWorker* FWorker = nullptr;  // owned; lives on FThread, deleted after it ends
};
