// A small FTP client over libcurl for the updater: log in, change the remote
// directory, ask a file's size, fetch a file in binary mode (to disk, with
// progress, or into memory) and quit. Passive mode, no proxy. One client
// belongs to one thread; its progress handlers run on that thread, inside
// the call that transfers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Any failure of the client: connection, login, a refused command, a local
// file that cannot be written. The text never carries the password.
class ENetFtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TNetFtpClient {
 public:
  TNetFtpClient();
  ~TNetFtpClient();
  TNetFtpClient(const TNetFtpClient&) = delete;
  TNetFtpClient& operator=(const TNetFtpClient&) = delete;

  // Called when a transfer to disk begins, then with the bytes received so far.
  std::function<void()> OnWorkBegin;
  std::function<void(int64_t Bytes)> OnWork;

  // Connects and logs in. Host is a name or address, optionally followed by
  // ":port" (21 otherwise). The remote directory starts at the login folder.
  void Connect(const std::string& Host, const std::string& User, const std::string& Password);
  bool Connected() const { return FCurl != nullptr; }

  // Changes the remote directory, relative to the current one unless Dir
  // starts with "/". Fails when the server refuses it.
  void ChangeDir(const std::string& Dir);

  // The size in bytes of the remote file Name (relative to the current
  // directory); fails when the server can't tell it.
  int64_t Size(const std::string& Name);

  // Fetches Name in binary mode into LocalPath. The file arrives beside
  // LocalPath under a temporary name and replaces LocalPath only when the
  // transfer is complete, so a leftover file is never resumed into and a
  // failed transfer leaves it as it was.
  void Get(const std::string& Name, const std::string& LocalPath);

  // Fetches Name in binary mode into memory, failing when it is longer than
  // MaxBytes. Reports no progress.
  std::string GetBytes(const std::string& Name, size_t MaxBytes);

  // Sends QUIT and closes the connection. Never fails; harmless when not
  // connected.
  void Quit();

 private:
  struct TTransfer;
  void Prepare(const std::string& Url);
  void Perform(const char* What, TTransfer* Transfer = nullptr);
  std::string DirUrl(const std::vector<std::string>& Dir) const;
  std::string FileUrl(const std::string& Name) const;

  void* FCurl = nullptr;  // CURL*, owned; null when not connected
  std::string FHost, FUser, FPassword;
  std::vector<std::string> FDir;  // path of the current directory; "/" first when absolute
  std::vector<char> FErrorBuffer;
};
