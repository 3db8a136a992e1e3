/*
 * Runs an FTP session on one libcurl easy handle. Each operation builds a full URL from the
 * directory parts in FDir, Prepare resets the handle and sets its options, and Perform runs the
 * request and turns a failure into ENetFtpError. Downloaded bytes pass through TTransfer to a
 * local file or a string. Connect has to come first, because Prepare throws without a handle.
 */
#include "NetFtp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace {

constexpr long CONNECT_TIMEOUT_S = 30;
constexpr long RESPONSE_TIMEOUT_S = 60;
// Together with the limit of 1 byte per second this ends a transfer that stands still for a
// minute; the total time has no limit, so a large file may take long.
constexpr long STALL_TIME_S = 60;

CURL* Handle(void* P) { return static_cast<CURL*>(P); }

void InitCurlOnce() {
  // Clients may be constructed on several threads at once, and the global set-up must run a single
  // time before any handle exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host goes into the URL, so it must not be able to add a path, an
// account or a query of its own.
bool ValidHost(const std::string& Host) {
  if (Host.empty()) return false;
  // A colon passes, since Host may carry a port.
  for (unsigned char c : Host)
    if (c <= ' ' || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' || c >= 0x7F) return false;
  return true;
}

std::vector<std::string> SplitPath(const std::string& Path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t end = Path.find('/', start);
    if (end == std::string::npos) end = Path.size();
    std::string part = Path.substr(start, end - start);
    // Drops empty and "." parts, so "/a//./b/" gives "a" and "b". The leading slash is lost here,
    // which is why callers test for it themselves.
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Percent-encodes one path part, so that a "#" or "?" in a file name stays part of the name
// instead of ending the URL's path.
std::string Escape(CURL* Curl, const std::string& Part) {
  char* escaped = curl_easy_escape(Curl, Part.data(), static_cast<int>(Part.size()));
  if (!escaped) throw ENetFtpError("FTP: out of memory");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

// Claims all bytes as consumed; a smaller count would make libcurl abort, and with no callback it
// would write them to standard output.
size_t Discard(char*, size_t One, size_t Count, void*) { return One * Count; }

}  // namespace

// What one transfer writes to: a file descriptor or a string in memory.
struct TNetFtpClient::TTransfer {
  TNetFtpClient* Client = nullptr;
  int Fd = -1;
  std::string* Memory = nullptr;
  size_t Limit = 0;
  int64_t Received = 0;
  std::exception_ptr Error;

  void Write(const char* Data, size_t Size) {
    if (Memory) {
      // Checked before appending, so the string never grows past Limit; a file of exactly Limit
      // bytes still fits.
      if (Memory->size() + Size > Limit) throw ENetFtpError("FTP: file larger than expected");
      Memory->append(Data, Size);
      return;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    while (Size > 0) {
      const ssize_t n = ::write(Fd, Data, Size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ENetFtpError(std::string("FTP: cannot write the local file: ") + std::strerror(errno));
      Data += n;
      Size -= static_cast<size_t>(n);
    }
  }

  // libcurl's write callback; exceptions stay on this side of the C call
  // and abort the transfer.
  static size_t OnData(char* Data, size_t One, size_t Count, void* User) {
    auto* self = static_cast<TTransfer*>(User);
    try {
      self->Write(Data, One * Count);
      self->Received += static_cast<int64_t>(One * Count);
      // Runs after the write, so the reported total is already in the file. An exception from the
      // handler ends the transfer like a write error.
      if (!self->Memory && self->Client->OnWork) self->Client->OnWork(self->Received);
      return One * Count;
    } catch (...) {
      self->Error = std::current_exception();
      return 0;
    }
  }
};

TNetFtpClient::TNetFtpClient() : FErrorBuffer(CURL_ERROR_SIZE + 1, '\0') { InitCurlOnce(); }

TNetFtpClient::~TNetFtpClient() { Quit(); }

void TNetFtpClient::Connect(const std::string& Host, const std::string& User, const std::string& Password) {
  Quit();
  if (!ValidHost(Host)) throw ENetFtpError("FTP: invalid host name");
  FCurl = curl_easy_init();
  if (!FCurl) throw ENetFtpError("FTP: cannot create a client");
  FHost = Host;
  FUser = User;
  FPassword = Password;
  FDir.clear();
  // Connected only tests FCurl, which is set before the login is proven, so a failed login must
  // drop the handle again.
  try {
    Prepare(DirUrl(FDir));
    curl_easy_setopt(Handle(FCurl), CURLOPT_NOBODY, 1L);
    Perform("connect");
  } catch (...) {
    Quit();
    throw;
  }
}

void TNetFtpClient::ChangeDir(const std::string& Dir) {
  // A first part "/" marks an absolute path: "/a/b" becomes "/", "a", "b", while "c" is added to
  // the current parts.
  std::vector<std::string> target = (!Dir.empty() && Dir[0] == '/') ? std::vector<std::string>{"/"} : FDir;
  for (auto& part : SplitPath(Dir)) target.push_back(part);
  Prepare(DirUrl(target));
  curl_easy_setopt(Handle(FCurl), CURLOPT_NOBODY, 1L);
  Perform("change directory");
  // Stored only after the server accepted the directory, so a refused change keeps the old one.
  FDir = std::move(target);
}

int64_t TNetFtpClient::Size(const std::string& Name) {
  Prepare(FileUrl(Name));
  curl_easy_setopt(Handle(FCurl), CURLOPT_NOBODY, 1L);
  Perform("size");
  curl_off_t size = -1;
  curl_easy_getinfo(Handle(FCurl), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  if (size < 0) throw ENetFtpError("FTP: the server did not tell the size of " + Name);
  return size;
}

void TNetFtpClient::Get(const std::string& Name, const std::string& LocalPath) {
  // Built before the temporary file exists, so an empty name throws with nothing to clean up.
  const std::string url = FileUrl(Name);
  // Stays in the folder of LocalPath, because rename can't replace a file across file systems.
  // mkstemp fills in the six X.
  std::string temp = LocalPath + ".partXXXXXX";
  TTransfer transfer;
  transfer.Client = this;
  transfer.Fd = ::mkstemp(temp.data());
  if (transfer.Fd < 0) throw ENetFtpError("FTP: cannot create the local file " + LocalPath + ": " + std::strerror(errno));
  try {
    Prepare(url);
    if (OnWorkBegin) OnWorkBegin();
    Perform("get", &transfer);
    // Gives the descriptor up before closing it, so the handler below doesn't close it a second
    // time when close or rename fails.
    const int fd = std::exchange(transfer.Fd, -1);
    if (::close(fd) != 0 || ::rename(temp.c_str(), LocalPath.c_str()) != 0)
      throw ENetFtpError("FTP: cannot store the local file " + LocalPath + ": " + std::strerror(errno));
  } catch (...) {
    if (transfer.Fd >= 0) ::close(transfer.Fd);
    ::unlink(temp.c_str());
    throw;
  }
}

std::string TNetFtpClient::GetBytes(const std::string& Name, size_t MaxBytes) {
  std::string data;
  TTransfer transfer;
  transfer.Client = this;
  transfer.Memory = &data;
  transfer.Limit = MaxBytes;
  Prepare(FileUrl(Name));
  Perform("get", &transfer);
  return data;
}

void TNetFtpClient::Quit() {
  // Cleaning the handle up closes its cached connection, which sends QUIT.
  if (FCurl) curl_easy_cleanup(Handle(std::exchange(FCurl, nullptr)));
  FPassword.clear();
  FDir.clear();
}

void TNetFtpClient::Prepare(const std::string& Url) {
  if (!FCurl) throw ENetFtpError("FTP: not connected");
  CURL* curl = Handle(FCurl);
  // A reset keeps the live connection, so every call after Connect runs on
  // the same logged-in session.
  curl_easy_reset(curl);
  // An empty buffer lets Perform tell whether libcurl left a message for this very call.
  FErrorBuffer.assign(FErrorBuffer.size(), '\0');
  curl_easy_setopt(curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(curl, CURLOPT_USERNAME, FUser.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, FPassword.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, FErrorBuffer.data());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, RESPONSE_TIMEOUT_S);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, STALL_TIME_S);
  curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  // Calls without a transfer still get the size as a header-like text.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
}

void TNetFtpClient::Perform(const char* What, TTransfer* Transfer) {
  CURL* curl = Handle(FCurl);
  if (Transfer) {
    // Must follow Prepare, which installs Discard. The next Prepare resets the handle and so drops
    // this pointer to the caller's local object.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TTransfer::OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, Transfer);
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Comes before the check of rc, which would report just a write error and hide the real cause.
  if (Transfer && Transfer->Error) std::rethrow_exception(Transfer->Error);
  if (rc != CURLE_OK) {
    const std::string detail = FErrorBuffer[0] ? FErrorBuffer.data() : curl_easy_strerror(rc);
    throw ENetFtpError(std::string("FTP ") + What + ": " + detail);
  }
}

std::string TNetFtpClient::DirUrl(const std::vector<std::string>& Dir) const {
  std::string url = "ftp://" + FHost + "/";
  // "/", "a" becomes "%2Fa/", a path from the server's root; "a" alone becomes "a/", relative to
  // the login folder.
  for (const auto& part : Dir) url += part == "/" ? std::string("%2F") : Escape(Handle(FCurl), part) + "/";
  return url;
}

std::string TNetFtpClient::FileUrl(const std::string& Name) const {
  std::vector<std::string> path = (!Name.empty() && Name[0] == '/') ? std::vector<std::string>{"/"} : FDir;
  const std::vector<std::string> parts = SplitPath(Name);
  if (parts.empty()) throw ENetFtpError("FTP: empty file name");
  // Parts before the last extend the directory for this request only: "sub/x" in "dir" gives
  // "dir/sub/x", and FDir stays as it is.
  path.insert(path.end(), parts.begin(), parts.end() - 1);
  return DirUrl(path) + Escape(Handle(FCurl), parts.back());
}
