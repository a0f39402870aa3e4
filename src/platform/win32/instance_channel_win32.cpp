// SPDX-License-Identifier: MIT
// The copies' meeting point: a named pipe per user and session, which only that user may open, from this machine.
#include "platform/instance_channel.h"
#include "platform/win32/pipe_stream_win32.h"
#include "platform/win32/text_win32.h"

#include <algorithm>
#include <sddl.h>
#include <string>
#include <vector>
#include <windows.h>

namespace sayquill::platform {
namespace {

constexpr DWORD PIPE_BUFFER_BYTES = 4096;

class LocalMemory final {
  public:
    explicit LocalMemory(void* p = nullptr) : p_(p) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (p_ != nullptr) {
            LocalFree(p_);
        }
    }
    [[nodiscard]] void* get() const { return p_; }
    void** out() { return &p_; }

  private:
    void* p_;
};

// The current user's SID as text ("S-1-5-21-...").
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw_win32_error(GetLastError(), "cannot open the process token");
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) {
        throw_win32_error(err, "cannot read the user of the process token");
    }
    LocalMemory text;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                reinterpret_cast<LPWSTR*>(text.out()))) {
        throw_win32_error(GetLastError(), "cannot write the user's SID as text");
    }
    return static_cast<const wchar_t*>(text.get());
}

struct PipeName {
    std::wstring path;
    std::wstring sid;
};

PipeName pipe_name() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        throw_win32_error(GetLastError(), "cannot find the session of the process");
    }
    std::wstring sid = user_sid();
    return {L"\\\\.\\pipe\\sayquill-instance-" + std::to_wstring(session) + L"-" + sid, sid};
}

DWORD wait_ms(Deadline deadline, DWORD most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, most));
}

// One more instance of the pipe; `is_first`: none may exist yet (else the name belongs to someone else).
HANDLE create_instance(const PipeName& name, bool is_first) {
    // The user alone, full access; no inherited entries, so nobody else (not even Administrators) may open it.
    const std::wstring sddl = L"D:P(A;;GA;;;" + name.sid + L")";
    LocalMemory descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.out(),
                                                              nullptr)) {
        throw_win32_error(GetLastError(), "cannot make the pipe's security descriptor");
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (is_first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(name.path.c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, &attributes);
}

class InstanceListenerWin32 final : public InstanceListener {
  public:
    InstanceListenerWin32(PipeName name, HANDLE first) : name_(std::move(name)), pipe_(first) {
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event_ == nullptr) {
            const DWORD err = GetLastError();
            CloseHandle(pipe_);
            throw_win32_error(err, "cannot create an event for the pipe");
        }
    }
    InstanceListenerWin32(const InstanceListenerWin32&) = delete;
    InstanceListenerWin32& operator=(const InstanceListenerWin32&) = delete;
    ~InstanceListenerWin32() override {
        _cancel();
        CloseHandle(pipe_);
        CloseHandle(event_);
    }

    std::unique_ptr<ByteStream> accept(Deadline deadline, const std::function<bool()>& give_up) override {
        if (!is_pending_) {
            ResetEvent(event_);
            ov_ = OVERLAPPED{};
            ov_.hEvent = event_;
            if (ConnectNamedPipe(pipe_, &ov_)) {
                return _hand_over();
            }
            const DWORD err = GetLastError();
            if (err == ERROR_PIPE_CONNECTED) {
                return _hand_over();
            }
            if (err != ERROR_IO_PENDING) {
                throw_win32_error(err, "waiting for a client of the pipe failed");
            }
            is_pending_ = true;
        }
        // The pending connect outlives a time-out, so that a client never finds the name without a listener.
        while (true) {
            if ((give_up && give_up()) || std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            const DWORD w = WaitForSingleObject(event_, wait_ms(deadline, 50));
            if (w == WAIT_FAILED) {
                throw_win32_error(GetLastError(), "waiting for a client of the pipe failed");
            }
            if (w == WAIT_OBJECT_0) {
                is_pending_ = false;
                DWORD ignored = 0;
                if (!GetOverlappedResult(pipe_, &ov_, &ignored, FALSE)) {
                    const DWORD err = GetLastError();
                    DisconnectNamedPipe(pipe_);
                    if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
                        return accept(deadline, give_up); // the client left at once
                    }
                    throw_win32_error(err, "accepting on the pipe failed");
                }
                return _hand_over();
            }
        }
    }

  private:
    // The connected instance goes to the stream; a new one takes its place first, so the name never lapses.
    std::unique_ptr<ByteStream> _hand_over() {
        HANDLE next = create_instance(name_, false);
        if (next == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            DisconnectNamedPipe(pipe_);
            throw_win32_error(err, "cannot create the next instance of the pipe");
        }
        HANDLE connected = pipe_;
        pipe_ = next;
        return pipe_stream(connected);
    }

    void _cancel() noexcept {
        if (is_pending_) {
            CancelIoEx(pipe_, &ov_);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_, &ov_, &ignored, TRUE);
            is_pending_ = false;
        }
    }

    PipeName name_;
    HANDLE pipe_;
    HANDLE event_ = nullptr;
    OVERLAPPED ov_{};
    bool is_pending_ = false;
};

// The running copy's stream; null when the name does not exist. Busy instances are waited for until `deadline`.
std::unique_ptr<ByteStream> try_connect(const PipeName& name, Deadline deadline) {
    while (true) {
        // Identification level only: the running copy may learn who we are but cannot act as us.
        HANDLE h = CreateFileW(name.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            return pipe_stream(h);
        }
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) {
            return nullptr;
        }
        if (err != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            throw_win32_error(err, "cannot connect to the running copy");
        }
        WaitNamedPipeW(name.path.c_str(), std::max<DWORD>(1, wait_ms(deadline, 60'000)));
    }
}

/// The claim's lock: while one copy looks for a running one and, finding none, creates the pipe, the next waits.
/// Wine creates a pipe of a name that exists even with FILE_FLAG_FIRST_PIPE_INSTANCE, so the flag alone does not
/// keep two starts at once apart. A holder that dies leaves the mutex abandoned, which the next one takes.
class ClaimLock final {
  public:
    ClaimLock(const PipeName& name, Deadline deadline) {
        // "Local\\": the session's own namespace, as the pipe's name is the session's.
        mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\sayquill-instance-" + name.sid).c_str());
        if (mutex_ == nullptr) {
            throw_win32_error(GetLastError(), "cannot create the claim's mutex");
        }
        const DWORD w = WaitForSingleObject(mutex_, wait_ms(deadline, 60'000));
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            const DWORD err = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
            CloseHandle(mutex_);
            throw_win32_error(err, "another copy held the claim's mutex too long");
        }
    }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
    ~ClaimLock() {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }

  private:
    HANDLE mutex_ = nullptr;
};

} // namespace

InstanceClaim claim_instance(Deadline deadline) {
    PipeName name = pipe_name();
    const ClaimLock lock(name, deadline);
    // Pipes vanish with their last handle: there is no name of a crashed copy to take over.
    if (auto running = try_connect(name, deadline)) {
        return {nullptr, std::move(running)};
    }
    HANDLE first = create_instance(name, true);
    if (first == INVALID_HANDLE_VALUE) {
        throw_win32_error(GetLastError(), "cannot create the pipe of the running copy");
    }
    return {std::make_unique<InstanceListenerWin32>(std::move(name), first), nullptr};
}

std::unique_ptr<ByteStream> connect_instance(Deadline deadline) {
    return try_connect(pipe_name(), deadline);
}

} // namespace sayquill::platform
