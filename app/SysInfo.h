// The system information of the about box: operating system, processor,
// memory and the measured clock rate. Read from uname, /proc and the
// time-stamp counter; no state. Any thread; MeasureCpuSpeed sleeps about
// half a second, so the about box runs it off the GUI thread.
#pragma once
#include <QString>

QString OsPlatformText();
// Major, minor and build number of the kernel release ("6.1.55").
QString OsVersionText();
// Processor type and revision ("8664  Rev. 25858").
QString ProcessorText();
// Total physical memory in KiB with the user's digit grouping, and " KB".
QString PhysicalMemoryText();
// Memory in use as a percentage ("42 %").
QString MemoryLoadText();
// Clock rate in MHz: time-stamp ticks over 500 ms at normal priority, in
// 64-bit arithmetic over the elapsed time actually measured.
double MeasureCpuSpeed();
// Clock rate with two decimals in the user's number format, and " MHz".
QString CpuSpeedText(double Mhz);
// The operating-system line: platform, two blanks, version in parentheses.
QString OsLineText();
