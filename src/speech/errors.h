// SPDX-License-Identifier: MIT
// Error kinds of the recognition subsystem; the class name is the kind shown in logs.
#pragma once

#include "core/errors.h"

#include <stdexcept>

namespace sayquill {

/// The channel broke, was refused or carried something malformed.
class ChannelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A failure reported by the other end, or any other failure of the engine without a kind of its own.
class EngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace sayquill

namespace sayquill {

/// A child process could not be started or waited for.
class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace sayquill
