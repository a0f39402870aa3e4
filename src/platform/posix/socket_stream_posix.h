// SPDX-License-Identifier: MIT
// The connected Unix socket as a ByteStream, shared by the recognition channel and the copies' meeting point.
#pragma once

#include "platform/channel_endpoint.h"

#include <memory>

namespace sayquill::platform {

/// Takes `fd`, a connected stream socket, and closes it when the stream goes.
[[nodiscard]] std::unique_ptr<ByteStream> socket_stream(int fd);

} // namespace sayquill::platform
