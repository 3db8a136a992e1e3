// The Windows error numbers that the engine's logic tests, and the mapping
// from the Linux errno values onto them. Every function of platform/os that
// can fail reports one of these numbers, so the layers above keep their
// Windows-shaped error handling.
#pragma once
#include <cstdint>

constexpr uint32_t OS_ERROR_SUCCESS = 0;
constexpr uint32_t OS_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t OS_ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t OS_ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t OS_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t OS_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t OS_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t OS_ERROR_WRITE_PROTECT = 19;
constexpr uint32_t OS_ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t OS_ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t OS_ERROR_HANDLE_EOF = 38;
constexpr uint32_t OS_ERROR_HANDLE_DISK_FULL = 39;
constexpr uint32_t OS_ERROR_FILE_EXISTS = 80;
constexpr uint32_t OS_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t OS_ERROR_DISK_FULL = 112;
constexpr uint32_t OS_ERROR_INVALID_NAME = 123;
constexpr uint32_t OS_ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t OS_ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t OS_ERROR_FILENAME_EXCED_RANGE = 206;

// The Windows number for a Linux errno value (unknown values map to 5).
uint32_t OsErrorFromErrno(int err);
// The Windows number for the current errno.
uint32_t OsLastError();
// A readable text of a Windows number, as the system would give it.
const char* OsErrorText(uint32_t code);
