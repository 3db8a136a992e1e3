// The sample creator: makes the joke tables with the sample jokes in the
// folder named by its argument (relative to the current folder or absolute),
// for a first start of the program.
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>

#include "JokeTables.h"
#include "SampleJokes.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    const int32_t added = CreateSampleDatabase(U(QDir(QString::fromLocal8Bit(argv[1])).absolutePath()));
    std::printf("%d sample jokes written\n", added);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
