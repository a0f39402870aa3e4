// SPDX-License-Identifier: MIT
// The X11 and Wayland back ends of one Linux build; the session decides at run time which one serves.
#pragma once

#include "platform/clipboard.h"
#include "platform/input_hooks.h"
#include "platform/key_injector.h"

#include <memory>

namespace sayquill::platform {

[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_x11();
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_x11(InputSink& sink);
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_wayland();
/// None when the compositor offers no data-control.
[[nodiscard]] std::unique_ptr<SystemClipboard> create_clipboard_wayland();

} // namespace sayquill::platform
