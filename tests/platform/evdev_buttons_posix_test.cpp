// SPDX-License-Identifier: MIT
// The mouse buttons heard from evdev devices. This machine has no /dev/input: FIFOs of `input_event` records stand
// in for the devices, written as the kernel writes them.
#include "platform/linux_backends.h"
#include "platform_test_support.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sayquill::platform {
namespace {

using namespace std::chrono_literals;
using platform_test::TempDir;
using Heard = std::pair<HookButton, bool>;

class RecordingSink final : public InputSink {
  public:
    HookVerdict mouse_event(HookButton button, bool is_press) noexcept override {
        const std::scoped_lock guard(lock_);
        heard_.emplace_back(button, is_press);
        changed_.notify_all();
        return HookVerdict::Swallow;
    }
    void key_event(int /*virtual_key*/, bool /*is_down*/) noexcept override {}
    [[nodiscard]] std::uint8_t swallowed_buttons() const noexcept override { return 0; }

    // What was heard once `count` events have come, or after a second.
    std::vector<Heard> wait_for(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 1s, [&] { return heard_.size() >= count; });
        return heard_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

input_event record(unsigned short type, unsigned short code, int value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

std::string bytes_of(const std::vector<input_event>& events) {
    return {reinterpret_cast<const char*>(events.data()), events.size() * sizeof(input_event)};
}

/// A FIFO standing in for a device, with its writing end.
class FakeDevice {
  public:
    explicit FakeDevice(std::string path) : path_(std::move(path)) { EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0); }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;
    ~FakeDevice() { unplug(); }

    [[nodiscard]] const std::string& path() const { return path_; }
    // Once the reader has it open.
    void plug() { fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC); }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void unplug() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The middle and side buttons as the kernel reports them, each press and release once; left, right, wheel and
// motion, auto-repeats and the report separators are not heard. A record split across writes is heard whole.
TEST(EvdevButtons, HearsTheMiddleAndSideButtonsOnly) {
    TempDir dir;
    FakeDevice mouse((dir.path() / "event3").string());
    RecordingSink sink;
    const std::unique_ptr<InputHooks> hooks = create_evdev_buttons(sink, {mouse.path()});
    mouse.plug();
    const std::string all = bytes_of({
        record(EV_KEY, BTN_LEFT, 1),
        record(EV_SYN, SYN_REPORT, 0),
        record(EV_KEY, BTN_LEFT, 0),
        record(EV_REL, REL_X, 5),
        record(EV_REL, REL_WHEEL, -1),
        record(EV_KEY, BTN_RIGHT, 1),
        record(EV_KEY, BTN_SIDE, 1),
        record(EV_SYN, SYN_REPORT, 0),
        record(EV_KEY, BTN_SIDE, 2),
        record(EV_KEY, BTN_SIDE, 0),
        record(EV_KEY, BTN_EXTRA, 1),
        record(EV_KEY, BTN_EXTRA, 0),
        record(EV_KEY, BTN_MIDDLE, 1),
        record(EV_KEY, BTN_MIDDLE, 0),
        record(EV_KEY, BTN_BACK, 1),
        record(EV_KEY, BTN_FORWARD, 1),
    });
    // Split inside a record.
    const std::size_t cut = 6 * sizeof(input_event) + 5;
    mouse.write(all.substr(0, cut));
    mouse.write(all.substr(cut));
    const std::vector<Heard> expected = {
        {HookButton::X1, true},     {HookButton::X1, false},     {HookButton::X2, true}, {HookButton::X2, false},
        {HookButton::Middle, true}, {HookButton::Middle, false}, {HookButton::X1, true}, {HookButton::X2, true},
    };
    EXPECT_EQ(sink.wait_for(expected.size()), expected);
}

// A device that goes away (unplugged) is left out; the others are still heard.
TEST(EvdevButtons, AMouseUnpluggedLeavesTheOthersHeard) {
    TempDir dir;
    FakeDevice first((dir.path() / "event1").string());
    FakeDevice second((dir.path() / "event2").string());
    RecordingSink sink;
    const std::unique_ptr<InputHooks> hooks = create_evdev_buttons(sink, {first.path(), second.path()});
    first.plug();
    second.plug();
    first.write(bytes_of({record(EV_KEY, BTN_SIDE, 1)}));
    ASSERT_EQ(sink.wait_for(1).size(), 1U);
    first.unplug();
    second.write(bytes_of({record(EV_KEY, BTN_EXTRA, 1)}));
    EXPECT_EQ(sink.wait_for(2), (std::vector<Heard>{{HookButton::X1, true}, {HookButton::X2, true}}));
}

// Without a device to read the error says why: none at all, or the user may not open them (not in the "input"
// group). Root opens every file, so the refusal is met by a child that gives up root first.
TEST(EvdevButtons, AnUnreadableDeviceIsAClearError) {
    RecordingSink sink;
    try {
        (void)create_evdev_buttons(sink, {});
        ADD_FAILURE() << "no error without devices";
    } catch (const HookError& error) {
        EXPECT_STREQ(error.what(), "no mouse device with middle or side buttons");
    }

    TempDir dir;
    const std::string device = (dir.path() / "event5").string();
    FakeDevice mouse(device);
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
    const std::string expected =
        "cannot read " + device + ": Permission denied (reading the mouse needs the \"input\" group)";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t NOBODY = 65534;
        if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(2);
        }
        try {
            RecordingSink unused;
            (void)create_evdev_buttons(unused, {device});
        } catch (const HookError& error) {
            _exit(error.what() == expected ? 0 : 3);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: root could not be given up, 3: another message, 4: no error";
    EXPECT_EQ(evdev_button_devices(dir.path().string()), std::vector<std::string>{})
        << "a FIFO that root may open is no mouse";
}

} // namespace
} // namespace sayquill::platform
