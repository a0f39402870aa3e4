// SPDX-License-Identifier: MIT
// The Wayland clipboard through the wlr data-control protocol, which lets a program without a focused window
// read and set it. One thread owns the connection: it serves our content to the programs that paste it and runs
// the callers' requests between its waits.
#include "platform/linux_backends.h"
#include "platform/wayland/pipe_io.h"
#include "platform/wayland/wayland_connection.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

namespace sayquill::platform {
namespace {

// The longest a caller waits for the connection's thread.
constexpr std::chrono::seconds REQUEST_TIMEOUT{5};

class ClipboardWayland final : public SystemClipboard {
  public:
    explicit ClipboardWayland(std::unique_ptr<wayland::Connection> connection)
        : connection_(std::move(connection)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        device_ = zwlr_data_control_manager_v1_get_data_device(connection_->data_control(), connection_->seat());
        zwlr_data_control_device_v1_add_listener(device_, &DEVICE_LISTENER, this);
        // The current selection arrives with this roundtrip.
        connection_->roundtrip();
        thread_ = std::thread([this] { _serve(); });
    }

    ~ClipboardWayland() override {
        stopping_ = true;
        _wake();
        thread_.join();
        _forget_offers();
        if (source_ != nullptr) {
            zwlr_data_control_source_v1_destroy(source_);
        }
        zwlr_data_control_device_v1_destroy(device_);
        close(wake_fd_);
    }
    ClipboardWayland(const ClipboardWayland&) = delete;
    ClipboardWayland& operator=(const ClipboardWayland&) = delete;

    std::optional<ClipboardContent> read() override {
        std::optional<std::optional<ClipboardContent>> result =
            _on_thread<std::optional<ClipboardContent>>([this] { return _read(); });
        return result ? *result : std::nullopt;
    }

    bool write(ClipboardContent content) override {
        return _on_thread<bool>([this, &content] { return _write(std::move(content)); }).value_or(false);
    }

    bool holds_ours() override {
        return _on_thread<bool>([this] {
                   connection_->roundtrip();
                   return source_ != nullptr;
               })
            .value_or(false);
    }

    bool fetched() override { return fetched_; }

    // libwayland's callbacks, on the thread.
    void on_offer(zwlr_data_control_offer_v1* offer) {
        offers_[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, this);
    }
    void on_offer_type(zwlr_data_control_offer_v1* offer, const char* mime) { offers_[offer].emplace_back(mime); }
    void on_selection(zwlr_data_control_offer_v1* offer) {
        if (selection_ != nullptr && selection_ != offer) {
            _drop_offer(selection_);
        }
        selection_ = offer;
    }
    void on_primary_selection(zwlr_data_control_offer_v1* offer) {
        if (offer != nullptr && offer != selection_) {
            _drop_offer(offer);
        }
    }
    void on_device_gone() { device_lost_ = true; }
    void on_send(zwlr_data_control_source_v1* source, const char* mime, int fd) {
        if (source == source_) {
            const auto format = std::find_if(content_.begin(), content_.end(),
                                             [mime](const ClipboardFormat& f) { return f.mime == mime; });
            if (format != content_.end() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0) {
                (void)wayland::write_all(fd, format->bytes);
                fetched_ = true;
            }
        }
        close(fd);
    }
    void on_cancelled(zwlr_data_control_source_v1* source) {
        if (source == source_) {
            source_ = nullptr;
            content_.clear();
        }
        zwlr_data_control_source_v1_destroy(source);
    }

  private:
    static const zwlr_data_control_device_v1_listener DEVICE_LISTENER;
    static const zwlr_data_control_offer_v1_listener OFFER_LISTENER;
    static const zwlr_data_control_source_v1_listener SOURCE_LISTENER;

    template <typename T> std::optional<T> _on_thread(std::function<T()> work) {
        if (broken_) {
            return std::nullopt;
        }
        std::packaged_task<T()> task(std::move(work));
        std::future<T> done = task.get_future();
        {
            const std::scoped_lock guard(lock_);
            tasks_.emplace_back([&task] { task(); });
        }
        _wake();
        if (done.wait_for(REQUEST_TIMEOUT) != std::future_status::ready) {
            // The task refers to this frame: the thread must not run it later.
            const std::scoped_lock guard(lock_);
            if (!tasks_.empty()) {
                tasks_.clear();
                return std::nullopt;
            }
            done.wait();
        }
        return done.get();
    }

    void _wake() const {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }

    void _serve() {
        wl_display* display = connection_->display();
        while (!stopping_) {
            _run_tasks();
            while (wl_display_prepare_read(display) != 0) {
                wl_display_dispatch_pending(display);
            }
            wl_display_flush(display);
            std::array<pollfd, 2> waiting{{{wl_display_get_fd(display), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
            if (poll(waiting.data(), waiting.size(), -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                break;
            }
            if ((waiting[0].revents & POLLIN) != 0) {
                if (wl_display_read_events(display) < 0) {
                    break;
                }
            } else {
                wl_display_cancel_read(display);
            }
            if ((waiting[0].revents & (POLLERR | POLLHUP)) != 0 || wl_display_dispatch_pending(display) < 0) {
                break;
            }
            std::uint64_t count = 0;
            (void)::read(wake_fd_, &count, sizeof count);
        }
        broken_ = !stopping_;
        _run_tasks();
    }

    void _run_tasks() {
        std::vector<std::function<void()>> tasks;
        {
            const std::scoped_lock guard(lock_);
            tasks.swap(tasks_);
        }
        for (const auto& task : tasks) {
            task();
        }
    }

    std::optional<ClipboardContent> _read() {
        if (!connection_->roundtrip() || device_lost_) {
            return std::nullopt;
        }
        // Our own content: the compositor would ask this very thread to write it.
        if (source_ != nullptr) {
            return content_;
        }
        ClipboardContent content;
        if (selection_ == nullptr) {
            return content;
        }
        for (const std::string& mime : offers_[selection_]) {
            std::array<int, 2> pipe_fds{};
            if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
                return std::nullopt;
            }
            zwlr_data_control_offer_v1_receive(selection_, mime.c_str(), pipe_fds[1]);
            close(pipe_fds[1]);
            wl_display_flush(connection_->display());
            std::string bytes;
            if (wayland::read_all(pipe_fds[0], bytes)) {
                content.push_back({mime, std::move(bytes)});
            }
            close(pipe_fds[0]);
        }
        return content;
    }

    bool _write(ClipboardContent content) {
        if (device_lost_) {
            return false;
        }
        if (source_ != nullptr) {
            zwlr_data_control_source_v1_destroy(source_);
            source_ = nullptr;
        }
        content_ = std::move(content);
        fetched_ = false;
        if (content_.empty()) {
            zwlr_data_control_device_v1_set_selection(device_, nullptr);
            return connection_->roundtrip();
        }
        source_ = zwlr_data_control_manager_v1_create_data_source(connection_->data_control());
        zwlr_data_control_source_v1_add_listener(source_, &SOURCE_LISTENER, this);
        for (const ClipboardFormat& format : content_) {
            zwlr_data_control_source_v1_offer(source_, format.mime.c_str());
        }
        zwlr_data_control_device_v1_set_selection(device_, source_);
        return connection_->roundtrip() && source_ != nullptr;
    }

    void _drop_offer(zwlr_data_control_offer_v1* offer) {
        offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    void _forget_offers() {
        for (const auto& [offer, types] : offers_) {
            zwlr_data_control_offer_v1_destroy(offer);
        }
        offers_.clear();
        selection_ = nullptr;
    }

    std::unique_ptr<wayland::Connection> connection_;
    int wake_fd_;
    zwlr_data_control_device_v1* device_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> broken_{false};
    std::atomic<bool> fetched_{false};
    std::mutex lock_; // guards tasks_
    std::vector<std::function<void()>> tasks_;
    // The thread's own, after construction.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
    zwlr_data_control_offer_v1* selection_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    ClipboardContent content_;
    bool device_lost_ = false;
};

ClipboardWayland* self(void* data) {
    return static_cast<ClipboardWayland*>(data);
}

const zwlr_data_control_device_v1_listener ClipboardWayland::DEVICE_LISTENER = {
    [](void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
        self(data)->on_offer(offer);
    },
    [](void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
        self(data)->on_selection(offer);
    },
    [](void* data, zwlr_data_control_device_v1* /*device*/) { self(data)->on_device_gone(); },
    [](void* data, zwlr_data_control_device_v1* /*device*/, zwlr_data_control_offer_v1* offer) {
        self(data)->on_primary_selection(offer);
    },
};

const zwlr_data_control_offer_v1_listener ClipboardWayland::OFFER_LISTENER = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mime) { self(data)->on_offer_type(offer, mime); },
};

const zwlr_data_control_source_v1_listener ClipboardWayland::SOURCE_LISTENER = {
    [](void* data, zwlr_data_control_source_v1* source, const char* mime, int32_t fd) {
        self(data)->on_send(source, mime, fd);
    },
    [](void* data, zwlr_data_control_source_v1* source) { self(data)->on_cancelled(source); },
};

} // namespace

std::unique_ptr<SystemClipboard> create_clipboard_wayland() {
    std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    if (!connection || connection->data_control() == nullptr || connection->seat() == nullptr) {
        return nullptr;
    }
    return std::make_unique<ClipboardWayland>(std::move(connection));
}

} // namespace sayquill::platform
