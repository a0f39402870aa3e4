// SPDX-License-Identifier: MIT
// Error kinds shared by several modules; the class name is the kind shown in logs.
#pragma once

#include <stdexcept>

namespace sayquill {

/// A wait passed its deadline.
class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace sayquill
