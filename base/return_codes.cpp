/*
 * Folds the errno of a failed system call into a smaller set of return codes: several values share
 * one code, so the mapping cannot be reversed, and an unlisted value, 0 included, becomes
 * ERROR_GEN_FAILURE.
 */
#include "base/return_codes.h"

#include <cerrno>

APIRET rc_from_errno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENXIO:
    case ENODEV:
      return ERROR_INVALID_DRIVE;
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EIO:
      return ERROR_READ_FAULT;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}
