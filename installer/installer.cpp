#include "installer/installer.h"

#include "installer/internal.h"

namespace pd::installer {

const Status ErrAlreadyInstalled = Status::Error("pd-conn is already installed");

}  // namespace pd::installer
