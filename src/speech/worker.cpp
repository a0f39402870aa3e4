// SPDX-License-Identifier: MIT
// The recognition process's entry. The engine behind it is not part of this build yet.
#include "speech/worker.h"

#include <whisper.h>

#include <cstdio>

namespace sayquill::worker {

int main(const std::vector<std::string>& args) {
    std::fprintf(stderr,
                 "sayquill: the recognition process is not available in this build yet "
                 "(whisper.cpp %s is linked; %zu arguments were given)\n",
                 whisper_version(), args.size());
    return 1;
}

} // namespace sayquill::worker
