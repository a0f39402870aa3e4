// SPDX-License-Identifier: MIT
// The compositor connection: the registry's globals, bound at the versions this code speaks.
#include "platform/wayland/wayland_connection.h"

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <algorithm>
#include <cstring>
#include <wayland-client.h>

namespace sayquill::platform::wayland {
namespace {

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    static_cast<Connection*>(data)->on_global_added(registry, name, interface, version);
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

const wl_registry_listener REGISTRY_LISTENER = {on_global, on_global_remove};

const wl_seat_listener SEAT_LISTENER = {
    [](void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
        static_cast<Connection*>(data)->on_seat_capabilities(capabilities);
    },
    [](void* /*data*/, wl_seat* /*seat*/, const char* /*name*/) {},
};

template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* interface, std::uint32_t offered,
        std::uint32_t wanted) {
    return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

} // namespace

std::unique_ptr<Connection> Connection::open() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Connection> connection(new Connection(display));
    connection->registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry_, &REGISTRY_LISTENER, connection.get());
    // The first roundtrip brings the globals, the second the first events of those bound (the seat's keyboard).
    if (!connection->roundtrip() || !connection->roundtrip()) {
        return nullptr;
    }
    return connection;
}

Connection::~Connection() {
    if (keyboards_ != nullptr) {
        zwp_virtual_keyboard_manager_v1_destroy(keyboards_);
    }
    if (data_control_ != nullptr) {
        zwlr_data_control_manager_v1_destroy(data_control_);
    }
    if (seat_ != nullptr) {
        wl_seat_destroy(seat_);
    }
    if (registry_ != nullptr) {
        wl_registry_destroy(registry_);
    }
    wl_display_disconnect(display_);
}

bool Connection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

void Connection::on_global_added(wl_registry* registry, std::uint32_t name, const char* interface,
                                 std::uint32_t version) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat_ == nullptr) {
        seat_ = bind<wl_seat>(registry, name, &wl_seat_interface, version, 1);
        wl_seat_add_listener(seat_, &SEAT_LISTENER, this);
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        keyboards_ = bind<zwp_virtual_keyboard_manager_v1>(registry, name, &zwp_virtual_keyboard_manager_v1_interface,
                                                           version, 1);
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        data_control_ =
            bind<zwlr_data_control_manager_v1>(registry, name, &zwlr_data_control_manager_v1_interface, version, 2);
    }
}

void Connection::on_seat_capabilities(std::uint32_t capabilities) {
    seat_has_keyboard_ = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}

} // namespace sayquill::platform::wayland
