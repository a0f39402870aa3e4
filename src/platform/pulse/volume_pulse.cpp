// SPDX-License-Identifier: MIT
// The default sink's volume through libpulse (PulseAudio, and PipeWire's PulseAudio server).
#include "platform/volume.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pulse/pulseaudio.h>
#include <string>

namespace sayquill::platform {
namespace {

using Clock = std::chrono::steady_clock;
// A server that accepts the connection but never answers must not hang the caller (the UI thread).
constexpr auto PULSE_REPLY_TIMEOUT = std::chrono::seconds(3);

class VolumePulse final : public MasterVolume {
  public:
    VolumePulse() : loop_(pa_mainloop_new()) {
        if (loop_.get() == nullptr) {
            throw VolumeError("cannot create a PulseAudio main loop");
        }
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Sayquill"));
        if (context_.get() == nullptr) {
            throw VolumeError("cannot create a PulseAudio context");
        }
        // Never start a server of our own: no server means no volume to duck.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            _fail("connecting to PulseAudio");
        }
        _wait_until([this] {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            _fail("connecting to PulseAudio");
        }
        _run(pa_context_get_server_info(
                 context_.get(),
                 [](pa_context*, const pa_server_info* info, void* self) {
                     if (info != nullptr && info->default_sink_name != nullptr) {
                         static_cast<VolumePulse*>(self)->sink_ = info->default_sink_name;
                     }
                 },
                 this),
             "asking for the default sink");
        if (sink_.empty()) {
            throw VolumeError("PulseAudio has no default sink");
        }
    }

    ~VolumePulse() override = default;
    VolumePulse(const VolumePulse&) = delete;
    VolumePulse& operator=(const VolumePulse&) = delete;

    float scalar() override {
        const pa_cvolume volume = _read_volume();
        return static_cast<float>(static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM);
    }

    void set_scalar(float level) override {
        pa_cvolume volume = _read_volume();
        const double raw = std::round(static_cast<double>(level) * PA_VOLUME_NORM);
        const auto target = static_cast<pa_volume_t>(std::clamp(raw, 0.0, static_cast<double>(PA_VOLUME_MAX)));
        pa_cvolume_scale(&volume, target);
        int ok = 0;
        _run(pa_context_set_sink_volume_by_name(
                 context_.get(), sink_.c_str(), &volume,
                 [](pa_context*, int success, void* result) { *static_cast<int*>(result) = success; }, &ok),
             "setting the sink volume");
        if (ok == 0) {
            _fail("setting the sink volume");
        }
    }

  private:
    pa_cvolume _read_volume() {
        struct Reply {
            bool found = false;
            pa_cvolume volume{};
        } reply;
        _run(pa_context_get_sink_info_by_name(
                 context_.get(), sink_.c_str(),
                 [](pa_context*, const pa_sink_info* info, int eol, void* out) {
                     if (eol == 0 && info != nullptr) {
                         auto* r = static_cast<Reply*>(out);
                         r->found = true;
                         r->volume = info->volume;
                     }
                 },
                 &reply),
             "reading the sink volume");
        if (!reply.found) {
            _fail("reading the sink volume");
        }
        return reply.volume;
    }

    template <class Done> void _wait_until(Done done) {
        const auto deadline = Clock::now() + PULSE_REPLY_TIMEOUT;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw VolumeError("PulseAudio did not answer in time");
            }
            if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
                throw VolumeError("the PulseAudio main loop failed");
            }
        }
    }

    void _run(pa_operation* operation, const char* what) {
        if (operation == nullptr) {
            _fail(what);
        }
        struct Unref {
            pa_operation* op;
            explicit Unref(pa_operation* o) : op(o) {}
            Unref(const Unref&) = delete;
            Unref& operator=(const Unref&) = delete;
            ~Unref() {
                if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
                    pa_operation_cancel(op);
                }
                pa_operation_unref(op);
            }
        } guard{operation};
        _wait_until([&] {
            return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
        });
        if (pa_operation_get_state(operation) != PA_OPERATION_DONE) {
            _fail(what);
        }
    }

    [[noreturn]] void _fail(const char* what) {
        throw VolumeError(std::string(what) + ": " + pa_strerror(pa_context_errno(context_.get())));
    }

    struct LoopFree {
        void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
    };
    struct ContextEnd {
        void operator()(pa_context* context) const {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
    };
    // The context goes before the loop it runs on.
    std::unique_ptr<pa_mainloop, LoopFree> loop_;
    std::unique_ptr<pa_context, ContextEnd> context_;
    std::string sink_;
};

} // namespace

std::unique_ptr<MasterVolume> default_playback_volume() {
    return std::make_unique<VolumePulse>();
}

} // namespace sayquill::platform
