// The return codes of the physical-disk services, and of everything below
// them that reports a failure: 0 for success, otherwise one of the numbers
// below.  The numbers are the conventional ones of the platform the program
// was written for, so that "rc = 0x00000005" means the same thing here as
// there.
#ifndef PLATTERHUNT_BASE_RETURN_CODES_H_
#define PLATTERHUNT_BASE_RETURN_CODES_H_

#include <cstdint>

using APIRET = std::uint32_t;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_FUNCTION = 1;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_BAD_FORMAT = 11;
constexpr APIRET ERROR_INVALID_DATA = 13;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_NOT_READY = 21;
constexpr APIRET ERROR_CRC = 23;
constexpr APIRET ERROR_SECTOR_NOT_FOUND = 27;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_OPEN_FAILED = 110;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_INVALID_CATEGORY = 117;

// The return code for an errno value of a failed system call.
APIRET rc_from_errno(int error);

#endif  // PLATTERHUNT_BASE_RETURN_CODES_H_
