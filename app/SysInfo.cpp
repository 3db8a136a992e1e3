/*
 * Reads system facts from the Linux kernel and turns them into display texts. ProcValue serves the
 * processor and memory-load texts, uname the operating system ones, and sysinfo the total memory.
 * A source that can't be read yields an empty text or a zero, not an exception.
 */
#include "SysInfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// The value of Key in a "key : value" file such as /proc/cpuinfo.
QString ProcValue(const QString& Path, const QString& Key) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Bounded: the first 64 KiB hold the first processor's entry.
  const QStringList lines = QString::fromUtf8(file.read(64 * 1024)).split('\n');
  for (const QString& line : lines) {
    const qsizetype colon = line.indexOf(':');
    // The whole trimmed key must match, so "model" does not pick up "model name"; the first match
    // wins.
    if (colon > 0 && line.left(colon).trimmed() == Key) return line.mid(colon + 1).trimmed();
  }
  return {};
}

unsigned long long Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return std::chrono::steady_clock::now().time_since_epoch().count();
#endif
}

}  // namespace

QString OsPlatformText() {
  utsname name{};
  return ::uname(&name) == 0 ? QString::fromUtf8(name.sysname) : QString();
}

QString OsVersionText() {
  utsname name{};
  if (::uname(&name) != 0) return {};
  // Suffixes are dropped and absent parts count as 0: "6.1.55-generic" gives 6.1.55, "6.1" gives
  // 6.1.0.
  const auto match = QRegularExpression("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?").match(QString::fromUtf8(name.release));
  const auto part = [&](int i) { return QString::number(match.captured(i).toUInt()); };
  return part(1) + "." + part(2) + "." + part(3);
}

QString ProcessorText() {
#if defined(__x86_64__)
  const int type = 8664;
#elif defined(__i386__)
  const int type = 586;
#else
  const int type = 0;
#endif
  const unsigned model = ProcValue("/proc/cpuinfo", "model").toUInt();
  const unsigned stepping = ProcValue("/proc/cpuinfo", "stepping").toUInt();
  // Model 101 and stepping 2 give 101 * 256 + 2 = 25858.
  return QString::number(type) + "  Rev. " + QString::number((model << 8) | (stepping & 0xff));
}

QString PhysicalMemoryText() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return {};
  // totalram counts units of mem_unit bytes, so it is widened before multiplying.
  const unsigned long long kib = static_cast<unsigned long long>(info.totalram) * info.mem_unit / 1024;
  return QLocale::system().toString(kib) + " KB";
}

QString MemoryLoadText() {
  // The value reads like "16000 kB"; only the number before the blank is kept.
  const unsigned long long total = ProcValue("/proc/meminfo", "MemTotal").split(' ').value(0).toULongLong();
  const unsigned long long available = ProcValue("/proc/meminfo", "MemAvailable").split(' ').value(0).toULongLong();
  // With 16000 total and 4000 available the load is 75; fractions are cut off. The test prevents a
  // division by zero and an unsigned wrap-around.
  const int load = total > 0 && available <= total ? static_cast<int>((total - available) * 100 / total) : 0;
  return QString::asprintf("%d %%", load);
}

// Ticks per microsecond are MHz: 1,500,000,000 ticks in 500,000 microseconds give 3000.
double MeasureCpuSpeed() {
  using namespace std::chrono;
  std::this_thread::sleep_for(milliseconds(10));
  const auto startTime = steady_clock::now();
  const unsigned long long start = Ticks();
  std::this_thread::sleep_for(milliseconds(500));
  const unsigned long long end = Ticks();
  // A sleep may overrun, so the real elapsed time is the divisor.
  const double micros = duration<double, std::micro>(steady_clock::now() - startTime).count();
  return micros > 0 ? static_cast<double>(end - start) / micros : 0.0;
}

QString CpuSpeedText(double Mhz) {
  QLocale locale = QLocale::system();
  // Grouping off: 3000 is shown without a thousands separator.
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale.toString(Mhz, 'f', 2) + " MHz";
}

QString OsLineText() { return OsPlatformText() + "  " + "(" + OsVersionText() + ")"; }
