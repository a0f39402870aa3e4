// SPDX-License-Identifier: MIT
// Named pipes in the local namespace with overlapped I/O, so that every wait has a deadline and can be broken off.
#include "platform/channel_endpoint.h"
#include "platform/win32/pipe_stream_win32.h"
#include "platform/win32/text_win32.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <windows.h>

namespace sayquill::platform {
namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;

class Handle final {
  public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
        }
    }
    [[nodiscard]] HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

DWORD wait_ms(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 60'000));
}

Handle new_event() {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (e == nullptr) {
        throw_win32_error(GetLastError(), "cannot create an event for the channel");
    }
    return Handle(e);
}

class StreamWin32 final : public ByteStream {
  public:
    explicit StreamWin32(HANDLE pipe)
        : pipe_(pipe), read_event_(new_event()), write_event_(new_event()), shut_event_(new_event()) {}

    std::optional<std::size_t> read_some(std::span<std::byte> buffer, Deadline deadline) override {
        const auto n = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), PIPE_BUFFER_BYTES));
        auto r = _io(false, buffer.data(), n, deadline);
        if (r && *r == 0 && is_shut_) {
            throw_win32_error(ERROR_OPERATION_ABORTED, "the channel was shut down");
        }
        return r;
    }

    bool write_all(std::span<const std::byte> bytes, Deadline deadline) override {
        while (!bytes.empty()) {
            const auto n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), PIPE_BUFFER_BYTES));
            auto r = _io(true, const_cast<std::byte*>(bytes.data()), n, deadline);
            if (!r) {
                return false;
            }
            if (*r == 0) {
                throw_win32_error(ERROR_NO_DATA, "writing to the channel failed");
            }
            bytes = bytes.subspan(*r);
        }
        return true;
    }

    void shutdown() noexcept override {
        is_shut_ = true;
        SetEvent(shut_event_.get());
        CancelIoEx(pipe_.get(), nullptr);
    }

  private:
    // One overlapped read or write; absent when the deadline passed first; 0 when the other end is gone (read).
    std::optional<std::size_t> _io(bool is_write, std::byte* data, DWORD n, Deadline deadline) {
        if (is_shut_) {
            throw_win32_error(ERROR_OPERATION_ABORTED, "the channel was shut down");
        }
        OVERLAPPED ov{};
        ov.hEvent = is_write ? write_event_.get() : read_event_.get();
        ResetEvent(ov.hEvent);
        DWORD done = 0;
        const BOOL ok =
            is_write ? WriteFile(pipe_.get(), data, n, nullptr, &ov) : ReadFile(pipe_.get(), data, n, nullptr, &ov);
        if (!ok) {
            const DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
                if (is_write) {
                    throw_win32_error(err, "writing to the channel failed");
                }
                return 0;
            }
            if (err != ERROR_IO_PENDING) {
                throw_win32_error(err, is_write ? "writing to the channel failed" : "reading from the channel failed");
            }
            const std::array<HANDLE, 2> events{ov.hEvent, shut_event_.get()};
            bool is_timeout = false;
            while (true) {
                const DWORD w =
                    WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait_ms(deadline));
                if (w == WAIT_OBJECT_0) {
                    break;
                }
                if (w == WAIT_OBJECT_0 + 1 || (w == WAIT_TIMEOUT && std::chrono::steady_clock::now() >= deadline)) {
                    is_timeout = w == WAIT_TIMEOUT;
                    CancelIoEx(pipe_.get(), &ov);
                    break;
                }
                if (w == WAIT_FAILED) {
                    CancelIoEx(pipe_.get(), &ov);
                    break;
                }
            }
            if (!GetOverlappedResult(pipe_.get(), &ov, &done, TRUE)) {
                const DWORD e = GetLastError();
                if (e == ERROR_OPERATION_ABORTED) {
                    if (is_timeout) {
                        return std::nullopt;
                    }
                    throw_win32_error(e, "the channel was shut down");
                }
                if ((e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED) && !is_write) {
                    return 0;
                }
                throw_win32_error(e, is_write ? "writing to the channel failed" : "reading from the channel failed");
            }
            return done;
        }
        GetOverlappedResult(pipe_.get(), &ov, &done, TRUE);
        return done;
    }

    Handle pipe_;
    Handle read_event_, write_event_, shut_event_;
    std::atomic<bool> is_shut_{false};
};

std::wstring pipe_path(const std::string& name) {
    return L"\\\\.\\pipe\\" + to_utf16(name);
}

class ListenerWin32 final : public ChannelListener {
  public:
    explicit ListenerWin32(const std::string& name) : address_(R"(\\.\pipe\)" + name) {
        // First instance only: a squatter that created the name first makes this fail instead of serving us.
        pipe_ = CreateNamedPipeW(pipe_path(name).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) {
            throw_win32_error(GetLastError(), "cannot create the pipe " + address_);
        }
    }
    ~ListenerWin32() override {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
        }
    }

    std::string address() const override { return address_; }

    std::unique_ptr<ByteStream> accept(Deadline deadline, const std::function<bool()>& give_up) override {
        if (pipe_ == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        Handle event = new_event();
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        if (!ConnectNamedPipe(pipe_, &ov)) {
            const DWORD err = GetLastError();
            if (err == ERROR_IO_PENDING) {
                bool is_connected = false;
                while (!is_connected) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now >= deadline || (give_up && give_up())) {
                        CancelIoEx(pipe_, &ov);
                        DWORD ignored = 0;
                        GetOverlappedResult(pipe_, &ov, &ignored, TRUE);
                        return nullptr;
                    }
                    const DWORD w = WaitForSingleObject(ov.hEvent, std::min<DWORD>(50, wait_ms(deadline)));
                    if (w == WAIT_OBJECT_0) {
                        DWORD ignored = 0;
                        if (!GetOverlappedResult(pipe_, &ov, &ignored, FALSE)) {
                            throw_win32_error(GetLastError(), "accepting on the pipe failed");
                        }
                        is_connected = true;
                    } else if (w == WAIT_FAILED) {
                        throw_win32_error(GetLastError(), "accepting on the pipe failed");
                    }
                }
            } else if (err != ERROR_PIPE_CONNECTED) {
                throw_win32_error(err, "accepting on the pipe failed");
            }
        }
        HANDLE connected = pipe_;
        pipe_ = INVALID_HANDLE_VALUE; // one connection per listener
        return std::make_unique<StreamWin32>(connected);
    }

  private:
    std::string address_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

} // namespace

std::unique_ptr<ByteStream> pipe_stream(void* pipe) {
    return std::make_unique<StreamWin32>(static_cast<HANDLE>(pipe));
}

std::unique_ptr<ChannelListener> listen_channel(const std::string& name) {
    return std::make_unique<ListenerWin32>(name);
}

std::unique_ptr<ByteStream> connect_channel(const std::string& address, Deadline deadline) {
    const std::wstring path = to_utf16(address);
    while (true) {
        // Identification level only: the server may learn who we are but cannot act as us.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            return std::make_unique<StreamWin32>(h);
        }
        const DWORD err = GetLastError();
        if (err != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            throw_win32_error(err, "cannot connect to the channel " + address);
        }
        WaitNamedPipeW(path.c_str(), std::max<DWORD>(1, wait_ms(deadline)));
    }
}

} // namespace sayquill::platform
