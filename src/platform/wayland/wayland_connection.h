// SPDX-License-Identifier: MIT
// A private connection to the Wayland compositor with the globals that typing and the clipboard bind.
#pragma once

#include <cstdint>
#include <memory>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;

namespace sayquill::platform::wayland {

/// Owns the display connection and the bound globals; the destructor destroys them and disconnects.
/// Thread: one at a time (libwayland's default queue).
class Connection final {
  public:
    /// Connects to $WAYLAND_DISPLAY and binds the first seat and the managers the compositor offers; none when
    /// there is no compositor to connect to.
    [[nodiscard]] static std::unique_ptr<Connection> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] wl_display* display() const { return display_; }
    [[nodiscard]] wl_seat* seat() const { return seat_; }
    /// Whether the seat has a keyboard, as of the last event read (a roundtrip brings the current answer).
    [[nodiscard]] bool seat_has_keyboard() const { return seat_has_keyboard_; }
    /// Null when the compositor offers no virtual keyboard to ordinary programs (KWin, mutter).
    [[nodiscard]] zwp_virtual_keyboard_manager_v1* keyboards() const { return keyboards_; }
    /// Null when the compositor offers no clipboard control (mutter).
    [[nodiscard]] zwlr_data_control_manager_v1* data_control() const { return data_control_; }
    /// Waits until the compositor has handled every request sent so far; false when the connection broke.
    bool roundtrip();

    // libwayland's registry callbacks.
    void on_global_added(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
    void on_seat_capabilities(std::uint32_t capabilities);

  private:
    explicit Connection(wl_display* display) : display_(display) {}

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    bool seat_has_keyboard_ = false;
    zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
    zwlr_data_control_manager_v1* data_control_ = nullptr;
};

} // namespace sayquill::platform::wayland
