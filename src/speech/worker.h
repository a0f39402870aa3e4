// SPDX-License-Identifier: MIT
// The recognition process's entry.
#pragma once

#include <string>
#include <vector>

namespace sayquill::worker {

/// Runs the recognition process with the arguments that followed `--worker` (pipe address, key, model,
/// device). Returns when its channel closes. Thread: the process's main thread.
int main(const std::vector<std::string>& args);

} // namespace sayquill::worker
