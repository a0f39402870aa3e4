// SPDX-License-Identifier: MIT
// The master volume of the default render endpoint through Core Audio's IAudioEndpointVolume.
#include "platform/volume.h"
#include "platform/win32/text_win32.h"

#include <string>

// clang-format off
#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
// clang-format on

namespace sayquill::platform {
namespace {

template <class T> class ComPtr final {
  public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T** put() { return &p_; }
    void** put_void() { return reinterpret_cast<void**>(&p_); }

  private:
    T* p_ = nullptr;
};

std::string hresult_text(HRESULT hr) {
    return win32_error_text(static_cast<DWORD>(hr));
}

void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        throw VolumeError(std::string(what) + ": " + hresult_text(hr));
    }
}

/// COM for this thread while the volume object lives; a thread already in another apartment (Qt's GUI thread is
/// single-threaded) keeps it.
class ComScope final {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (FAILED(hr_) && hr_ != RPC_E_CHANGED_MODE) {
            check(hr_, "starting COM");
        }
    }
    ~ComScope() {
        if (SUCCEEDED(hr_)) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT hr_;
};

class VolumeWin32 final : public MasterVolume {
  public:
    VolumeWin32() {
        ComPtr<IMMDeviceEnumerator> enumerator;
        check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                               enumerator.put_void()),
              "opening the audio device list");
        ComPtr<IMMDevice> device;
        check(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put()),
              "finding the default playback device");
        check(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume_.put_void()),
              "opening the playback volume");
    }

    float scalar() override {
        float level = 0.0F;
        check(volume_->GetMasterVolumeLevelScalar(&level), "reading the playback volume");
        return level;
    }

    void set_scalar(float level) override {
        check(volume_->SetMasterVolumeLevelScalar(level, nullptr), "setting the playback volume");
    }

  private:
    ComScope com_; // before the interfaces, which must go first
    ComPtr<IAudioEndpointVolume> volume_;
};

} // namespace

std::unique_ptr<MasterVolume> default_playback_volume() {
    return std::make_unique<VolumeWin32>();
}

} // namespace sayquill::platform
