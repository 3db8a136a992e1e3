// A real MariaDB server for tests: Debian's mariadbd on a fresh data folder
// (a copy of one installed once) in a temporary folder in memory, listening on 127.0.0.1 and a free port, run as the
// current user, plus the two advertisement tables. The server ends with its
// owner, or with the test program (parent-death signal). Every wait is
// bounded in time. Used from one test thread; clients may be anywhere.
#pragma once
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/TempFolder.h"

class TMariaDbTestServer {
 public:
  // The server's data folder is in memory: the tests count on what the
  // server answers, not on what reaches its disk.
  TMariaDbTestServer() : FFolder("mariadb", TTempMedium::Memory) {
    const std::string user = CurrentUser();
    const std::string data = (FFolder / "data").string();
    std::filesystem::copy(Template(user), data, std::filesystem::copy_options::recursive);
    FPort = FreePort();
    FSocket = (FFolder / "sock").string();
    FPid = Spawn({"/usr/sbin/mariadbd", "--no-defaults", "--user=" + user, "--datadir=" + data,
                  "--bind-address=127.0.0.1", "--port=" + std::to_string(FPort), "--socket=" + FSocket,
                  "--pid-file=" + (FFolder / "pid").string(), "--skip-log-bin", "--skip-name-resolve",
                  "--innodb-buffer-pool-size=16M", kRedoLogSize, "--log-error=" + (FFolder / "error.log").string()});
    if (!WaitReady(std::chrono::seconds(60))) {
      Stop();
      throw std::runtime_error("the MariaDB test server did not start");
    }
  }
  ~TMariaDbTestServer() { Stop(); }
  TMariaDbTestServer(const TMariaDbTestServer&) = delete;
  TMariaDbTestServer& operator=(const TMariaDbTestServer&) = delete;

  // One server per test program, started on first use.
  static TMariaDbTestServer& Shared() {
    static TMariaDbTestServer server;
    return server;
  }

  unsigned Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1"; }

  // Runs the statements as the server's administrator; throws on the first
  // failure.
  void Execute(const std::vector<std::string>& Statements) {
    std::unique_ptr<MYSQL, decltype(&mysql_close)> db(Admin(), mysql_close);
    for (const std::string& sql : Statements)
      if (mysql_real_query(db.get(), sql.data(), sql.size()) != 0)
        throw std::runtime_error("test server: " + std::string(mysql_error(db.get())) + " in " + sql);
  }

  // One value of the first row of Query (empty when null or no row).
  std::string Value(const std::string& Query) {
    std::unique_ptr<MYSQL, decltype(&mysql_close)> db(Admin(), mysql_close);
    if (mysql_real_query(db.get(), Query.data(), Query.size()) != 0)
      throw std::runtime_error("test server: " + std::string(mysql_error(db.get())));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(db.get()), mysql_free_result);
    if (!result && mysql_field_count(db.get()) != 0)
      throw std::runtime_error("test server: " + std::string(mysql_error(db.get())) + " reading " + Query);
    MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
    if (row == nullptr && mysql_errno(db.get()) != 0)
      throw std::runtime_error("test server: " + std::string(mysql_error(db.get())) + " reading " + Query);
    return row != nullptr && row[0] != nullptr ? row[0] : "";
  }

  // The number of sessions of User, once it equals Expected or after 10 s:
  // the server drops a closed session a moment after the client has gone.
  // A query the server fails while sessions come and go is asked again; only
  // when no answer came at all is its last error thrown.
  int Sessions(const std::string& User, int Expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string query = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + User + "'";
    int count = -1;
    std::string failure;
    for (;;) {
      try {
        const std::string text = Value(query);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
          throw std::runtime_error("test server: \"" + text + "\" is no session count");
        count = std::stoi(text);
      } catch (const std::runtime_error& error) {
        failure = error.what();
      }
      if (count == Expected || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (count < 0) throw std::runtime_error(failure);
    if (count != Expected) try {
        // What the sessions do, for the test's failure report.
        for (const std::string& session : Rows("SELECT ID, COMMAND, STATE, TIME, INFO FROM information_schema.PROCESSLIST"
                                               " WHERE USER = '" + User + "'"))
          std::fprintf(stderr, "test server: a session of %s: %s\n", User.c_str(), session.c_str());
      } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
      }
    return count;
  }

  // Every row of Query, its values joined by " | " (null as NULL).
  std::vector<std::string> Rows(const std::string& Query) {
    std::unique_ptr<MYSQL, decltype(&mysql_close)> db(Admin(), mysql_close);
    if (mysql_real_query(db.get(), Query.data(), Query.size()) != 0)
      throw std::runtime_error("test server: " + std::string(mysql_error(db.get())));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(db.get()), mysql_free_result);
    std::vector<std::string> rows;
    const unsigned fields = result ? mysql_num_fields(result.get()) : 0;
    while (MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr) {
      std::string text;
      for (unsigned i = 0; i < fields; ++i) text += (i ? " | " : "") + std::string(row[i] ? row[i] : "NULL");
      rows.push_back(text);
    }
    return rows;
  }

  // Bytes as an SQL hexadecimal literal (x'...').
  template <typename TBytes>
  static std::string HexLiteral(const TBytes& Bytes) {
    std::string text = "x'";
    for (unsigned char c : Bytes) text += "0123456789abcdef"[c >> 4], text += "0123456789abcdef"[c & 15];
    return text + "'";
  }

  // A database Name with the two advertisement tables, empty, and an account
  // User that may only read both tables and change the three counters.
  void CreateAdvertisementDatabase(const std::string& Name, const std::string& User, const std::string& Password) {
    const std::string db = "`" + Name + "`";
    Execute({"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db + " CHARACTER SET utf8mb4",
             "CREATE TABLE " + db + ".tbl_Hdetes_sum (AZON INT NOT NULL PRIMARY KEY, DATKEZD DATE, DATVEG DATE,"
             " NAPIMEGJKEZDTIME TIME, NAPIMEGJVEGETIME TIME, TIP INT, VASARNAP TINYINT(1), HETFO TINYINT(1),"
             " KEDD TINYINT(1), SZERDA TINYINT(1), CSUTORTOK TINYINT(1), PENTEK TINYINT(1), SZOMBAT TINYINT(1),"
             " HATRALEVOKLIKK INT UNSIGNED NOT NULL DEFAULT 0, MEGJELENITVE INT UNSIGNED NOT NULL DEFAULT 0,"
             " KLIKKELVE INT UNSIGNED NOT NULL DEFAULT 0)",
             "CREATE TABLE " + db + ".tbl_Hdetes (ID INT AUTO_INCREMENT PRIMARY KEY, AZON INT NOT NULL,"
             " CIM VARCHAR(100), SORA VARCHAR(100), SORB VARCHAR(100), SORC VARCHAR(100), AMEGJELEN TINYINT(1),"
             " BMEGJELEN TINYINT(1), CMEGJELEN TINYINT(1), SZOVEG TEXT, SZOVEGMEGJELEN TINYINT(1),"
             " LINK VARCHAR(255), KEP LONGBLOB, KEY (AZON))",
             "CREATE OR REPLACE USER '" + User + "'@'127.0.0.1' IDENTIFIED BY '" + Password + "'",
             "GRANT SELECT ON " + db + ".tbl_Hdetes_sum TO '" + User + "'@'127.0.0.1'",
             "GRANT SELECT ON " + db + ".tbl_Hdetes TO '" + User + "'@'127.0.0.1'",
             "GRANT UPDATE (MEGJELENITVE, KLIKKELVE, HATRALEVOKLIKK) ON " + db + ".tbl_Hdetes_sum TO '" + User +
                 "'@'127.0.0.1'"});
  }

 private:
  // A small redo log: the data folder is copied for every server, and the
  // default log alone would make that copy 100 MB.
  static constexpr const char* kRedoLogSize = "--innodb-log-file-size=4M";

  static std::string CurrentUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr) throw std::runtime_error("no name for the current user");
    return entry->pw_name;
  }

  // A freshly installed data folder, made once per user and machine and
  // copied for each server, since installing takes seconds. Installs running
  // side by side fail, so test programs started in parallel take turns under
  // an exclusive lock on a file beside the template: the first installs, the
  // others find the template when the lock is theirs. It is installed apart
  // and renamed into place, so a program killed while installing leaves no
  // half of one.
  static std::filesystem::path Template(const std::string& User) {
    namespace fs = std::filesystem;
    const fs::path path = fs::temp_directory_path() / ("cvx-mariadb-template-log4m-" + std::to_string(::geteuid()));
    if (fs::exists(path / "mysql")) return path;
    const TInstallLock lock(path.string() + ".lock");
    if (fs::exists(path / "mysql")) return path;
    const fs::path staging = path.string() + ".new" + std::to_string(::getpid());
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    const int installed = RunBounded({"/usr/bin/mariadb-install-db", "--no-defaults", "--user=" + User,
                                      "--datadir=" + staging.string(), "--auth-root-authentication-method=normal",
                                      "--skip-test-db", kRedoLogSize},
                                     std::chrono::seconds(300));
    if (installed != 0) {
      fs::remove_all(staging, ignored);
      throw std::runtime_error("mariadb-install-db failed");
    }
    fs::remove_all(path, ignored);  // what a killed install may have left
    fs::rename(staging, path);
    if (!fs::exists(path / "mysql")) throw std::runtime_error("no MariaDB data folder template");
    return path;
  }

  // An exclusive lock on a file for as long as the object lives; the kernel
  // drops it when the program dies.
  class TInstallLock {
   public:
    explicit TInstallLock(const std::string& Path) : FFd(::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      if (FFd < 0) throw std::runtime_error("cannot open " + Path);
      while (::flock(FFd, LOCK_EX) != 0)
        if (errno != EINTR) throw std::runtime_error("cannot lock " + Path);
    }
    ~TInstallLock() { ::close(FFd); }
    TInstallLock(const TInstallLock&) = delete;
    TInstallLock& operator=(const TInstallLock&) = delete;

   private:
    int FFd;
  };

  static unsigned FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // Starts Args[0] with its output discarded; it gets SIGKILL when the test
  // program dies.
  static pid_t Spawn(const std::vector<std::string>& Args) {
    std::vector<char*> argv;
    for (const std::string& arg : Args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits for Pid up to Limit; kills it after that. Answers its exit code,
  // or -1.
  static int Reap(pid_t Pid, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    int status = 0;
    while (::waitpid(Pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static int RunBounded(const std::vector<std::string>& Args, std::chrono::milliseconds Limit) {
    return Reap(Spawn(Args), Limit);
  }

  MYSQL* Admin() {
    MYSQL* db = mysql_init(nullptr);
    const unsigned timeout = 10;
    mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(db, "localhost", "root", "", nullptr, 0, FSocket.c_str(), 0) == nullptr) {
      const std::string text = mysql_error(db);
      mysql_close(db);
      throw std::runtime_error("test server: " + text);
    }
    return db;
  }

  bool WaitReady(std::chrono::seconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        return false;
      }
      try {
        mysql_close(Admin());
        return true;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }

  void Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    Reap(FPid, std::chrono::seconds(30));
    FPid = -1;
  }

  TTempFolder FFolder;
  unsigned FPort = 0;
  std::string FSocket;
  pid_t FPid = -1;
};
