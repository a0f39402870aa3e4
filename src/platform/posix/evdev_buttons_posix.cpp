// SPDX-License-Identifier: MIT
// The mouse's middle and side buttons read from its evdev devices, where no Wayland desktop lets a program take
// them. Read only and never grabbed (EVIOCGRAB would take the mouse from the whole desktop), so the buttons'
// usual actions still happen: the events are heard, not swallowed.
#include "platform/linux_backends.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace sayquill::platform {
namespace {

constexpr int PRESSED = 1;
constexpr int RELEASED = 0;

HookButton button_of(unsigned code) {
    switch (code) {
    case BTN_MIDDLE:
        return HookButton::Middle;
    case BTN_SIDE:
    case BTN_BACK:
        return HookButton::X1;
    case BTN_EXTRA:
    case BTN_FORWARD:
        return HookButton::X2;
    default:
        return HookButton::Other;
    }
}

// One device: its descriptor and the bytes of a record not yet read whole.
struct Device {
    int fd = -1;
    std::string partial;
};

class EvdevButtons final : public InputHooks {
  public:
    EvdevButtons(InputSink& sink, std::vector<Device> devices)
        : sink_(sink), devices_(std::move(devices)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] { _read_all(); });
    }
    ~EvdevButtons() override {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        thread_.join();
        for (const Device& device : devices_) {
            if (device.fd >= 0) {
                close(device.fd);
            }
        }
        close(wake_fd_);
    }
    EvdevButtons(const EvdevButtons&) = delete;
    EvdevButtons& operator=(const EvdevButtons&) = delete;

    // Nothing is taken from other programs, so nothing can be refused.
    std::string refresh() override { return {}; }

  private:
    void _read_all() {
        for (;;) {
            std::vector<pollfd> waiting{{wake_fd_, POLLIN, 0}};
            for (const Device& device : devices_) {
                waiting.push_back({device.fd, POLLIN, 0});
            }
            if (poll(waiting.data(), waiting.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (waiting[0].revents != 0) {
                return;
            }
            for (std::size_t i = 0; i < devices_.size(); ++i) {
                Device& device = devices_[i];
                const short seen = waiting[i + 1].revents;
                if (device.fd < 0 || seen == 0) {
                    continue;
                }
                // An unplugged device reports an error, a closed stand-in a hang-up, once what it held is read.
                if (!_read(device) || (seen & POLLIN) == 0) {
                    close(device.fd);
                    device.fd = -1;
                }
            }
        }
    }

    // False once the device is gone.
    bool _read(Device& device) {
        std::array<char, sizeof(input_event) * 64> buffer{};
        const ssize_t got = read(device.fd, buffer.data(), buffer.size());
        if (got < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        if (got == 0) {
            return false;
        }
        device.partial.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t used = 0;
        for (; device.partial.size() - used >= sizeof(input_event); used += sizeof(input_event)) {
            input_event event{};
            std::memcpy(&event, device.partial.data() + used, sizeof event);
            const HookButton button = button_of(event.code);
            // Auto-repeats (2) are not presses of their own.
            if (event.type == EV_KEY && button != HookButton::Other &&
                (event.value == PRESSED || event.value == RELEASED)) {
                (void)sink_.mouse_event(button, event.value == PRESSED);
            }
        }
        device.partial.erase(0, used);
        return true;
    }

    InputSink& sink_;
    std::vector<Device> devices_; // the thread's own once it runs
    int wake_fd_;
    std::thread thread_;
};

bool has_bit(const std::array<unsigned long, (KEY_MAX / (8 * sizeof(unsigned long))) + 1>& bits, unsigned bit) {
    constexpr unsigned PER_WORD = 8 * sizeof(unsigned long);
    return (bits.at(bit / PER_WORD) >> (bit % PER_WORD) & 1UL) != 0;
}

} // namespace

std::vector<std::string> evdev_button_devices(const std::string& folder) {
    std::vector<std::string> found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) != 0) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Unreadable devices are kept: opening them says why they cannot be used.
            if (errno == EACCES || errno == EPERM) {
                found.push_back(path);
            }
            continue;
        }
        std::array<unsigned long, (KEY_MAX / (8 * sizeof(unsigned long))) + 1> keys{};
        if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys.data()) >= 0 &&
            (has_bit(keys, BTN_MIDDLE) || has_bit(keys, BTN_SIDE) || has_bit(keys, BTN_EXTRA))) {
            found.push_back(path);
        }
        close(fd);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

std::unique_ptr<InputHooks> create_evdev_buttons(InputSink& sink, const std::vector<std::string>& devices) {
    if (devices.empty()) {
        throw HookError("no mouse device with middle or side buttons");
    }
    std::vector<Device> opened;
    std::string refused;
    for (const std::string& path : devices) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            opened.push_back({fd, {}});
        } else if (refused.empty()) {
            refused = path + ": " + std::strerror(errno); // NOLINT(concurrency-mt-unsafe): UI thread only
        }
    }
    if (opened.empty()) {
        throw HookError("cannot read " + refused + " (reading the mouse needs the \"input\" group)");
    }
    return std::make_unique<EvdevButtons>(sink, std::move(opened));
}

} // namespace sayquill::platform
