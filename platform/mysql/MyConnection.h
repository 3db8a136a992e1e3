// The session with the advertisement server over MariaDB Connector/C: one
// connection, opened with the settings of the program, UTF-8 on the wire.
// Failures are EMyError exceptions whose text never holds the password. One
// object is used by one thread at a time; tables borrow its handle.
#pragma once
#include <stdexcept>
#include <string>

struct st_mysql;

class EMyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TMyConnectParams {
  std::string Server;
  unsigned Port = 3306;
  std::string Database;
  std::string UserName;
  std::string Password;
  // Connect, read and write time-out of the socket.
  unsigned TimeoutSeconds = 5;
};

class TMyConnection {
 public:
  TMyConnection() = default;
  ~TMyConnection();
  TMyConnection(const TMyConnection&) = delete;
  TMyConnection& operator=(const TMyConnection&) = delete;

  // Opens the session; an open one is closed first. Throws EMyError.
  void Connect(const TMyConnectParams& Params);
  void Disconnect();
  bool Connected() const { return FHandle != nullptr; }

  // Runs one statement that returns no rows; answers the affected rows.
  // Throws EMyError (and drops a session whose server went away).
  unsigned long long Execute(const std::string& Sql);
  // Quotes Value as an SQL string literal for this session.
  std::string Quote(const std::string& Value);

  // The open session's handle; throws EMyError when not connected.
  st_mysql* Handle();
  // Turns the session's last error into an exception with Context.
  [[noreturn]] void Fail(const std::string& Context);

 private:
  st_mysql* FHandle = nullptr;
};
