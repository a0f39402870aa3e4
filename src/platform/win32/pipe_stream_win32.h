// SPDX-License-Identifier: MIT
// The connected named pipe as a ByteStream, shared by the recognition channel and the copies' meeting point.
#pragma once

#include "platform/channel_endpoint.h"

#include <memory>

namespace sayquill::platform {

/// Takes `pipe` (a HANDLE opened for overlapped I/O) and closes it when the stream goes.
[[nodiscard]] std::unique_ptr<ByteStream> pipe_stream(void* pipe);

} // namespace sayquill::platform
