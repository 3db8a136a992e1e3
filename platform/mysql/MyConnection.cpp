/*
 * Keeps one MariaDB session and turns client library errors into EMyError. The stored handle is
 * set once connecting has succeeded and is null otherwise, which is what the connected state
 * means. Statements fetch the handle through a check that throws when there is no session, and
 * report errors through one function that also drops a lost session.
 */
#include "MyConnection.h"

#include <mysql.h>
#include <errmsg.h>

#include <vector>

TMyConnection::~TMyConnection() { Disconnect(); }

void TMyConnection::Connect(const TMyConnectParams& Params) {
  Disconnect();
  // Stays local until the connection is open, so a failed attempt leaves the object disconnected.
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) throw EMyError("Connecting: out of memory");
  const unsigned timeout = Params.TimeoutSeconds;
  mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No option files: the program's settings alone decide where it connects.
  if (mysql_real_connect(handle, Params.Server.c_str(), Params.UserName.c_str(), Params.Password.c_str(),
                         Params.Database.c_str(), Params.Port, nullptr, 0) == nullptr) {
    // The text is copied first because it belongs to the handle, which mysql_close frees.
    const std::string text = mysql_error(handle);
    mysql_close(handle);
    throw EMyError("Connecting: " + text);
  }
  FHandle = handle;
}

void TMyConnection::Disconnect() {
  if (FHandle != nullptr) mysql_close(FHandle);
  FHandle = nullptr;
}

st_mysql* TMyConnection::Handle() {
  if (FHandle == nullptr) throw EMyError("Not connected to the advertisement server");
  return FHandle;
}

void TMyConnection::Fail(const std::string& Context) {
  const unsigned code = FHandle != nullptr ? mysql_errno(FHandle) : 0;
  // Copied before a possible Disconnect, which would free the library's own text.
  const std::string text = FHandle != nullptr ? mysql_error(FHandle) : "not connected";
  // A lost session is dropped so that the next check connects again.
  if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR) Disconnect();
  throw EMyError(Context + ": " + text);
}

unsigned long long TMyConnection::Execute(const std::string& Sql) {
  MYSQL* handle = Handle();
  if (mysql_real_query(handle, Sql.data(), Sql.size()) != 0) Fail("Executing");
  return mysql_affected_rows(handle);
}

std::string TMyConnection::Quote(const std::string& Value) {
  // In the worst case each byte is escaped to two, plus the closing zero: the three bytes a'b need
  // a buffer of 7 and yield 4.
  std::vector<char> buffer(Value.size() * 2 + 1);
  const unsigned long length = mysql_real_escape_string(Handle(), buffer.data(), Value.data(), Value.size());
  return "'" + std::string(buffer.data(), length) + "'";
}
