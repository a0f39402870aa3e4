// SPDX-License-Identifier: MIT
// The dictation state machine on recording stand-ins of its parts: (state, input) -> (state, calls), and the
// queue that keeps inputs out of nested waits. No display, sound server or recognition process.
#include "app/dictation_controller.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace sayquill {
namespace {

using Calls = std::vector<std::string>;

// Gives UTF-8, the encoding the expected lines are written in, so Cyrillic mode names and messages
// compare byte for byte with the literals in the tables.
std::string text(const QString& s) {
    return s.toStdString();
}

/// Every part of the controller in one object; each call is written down as a short line.
class Stand final : public Microphone,
                    public TranscriptionService,
                    public TextSink,
                    public DeliveredTexts,
                    public Cues,
                    public Notices,
                    public DictationView,
                    public DictationSwitch {
  public:
    // Microphone
    void open() override {
        calls.push_back("mic open");
        is_open_ = false;
        if (!open_error.empty()) {
            throw std::runtime_error(open_error);
        }
        is_open_ = true;
    }
    [[nodiscard]] bool is_open() const override { return is_open_; }
    void start() override {
        calls.push_back("mic start");
        if (!start_error.empty()) {
            throw std::runtime_error(start_error);
        }
    }
    [[nodiscard]] std::optional<std::vector<float>> stop() override {
        calls.push_back("mic stop");
        return samples;
    }
    void cancel() override { calls.push_back("mic cancel"); }
    void close() override {
        calls.push_back("mic close");
        is_open_ = false;
    }
    void stream_lost() override {
        calls.push_back("mic lost");
        is_open_ = false;
    }
    // TranscriptionService
    void prepare(const Mode& m) override { calls.push_back("prepare " + text(m.name)); }
    void recording_started(const ConfigSnapshot& settings) override {
        calls.push_back("stream " + text(settings.mode.name));
    }
    void recording_dropped() override { calls.push_back("stream dropped"); }
    void start(TranscriptionRequest request) override {
        calls.push_back("transcribe " + text(QString::number(request.seconds, 'f', 2)) + " " +
                        text(request.settings.mode.name) +
                        (request.selection ? " edit " + text(*request.selection) : std::string()));
    }
    bool unload() override {
        calls.push_back("unload");
        return has_model;
    }
    // TextSink
    void deliver(const QString& t) override {
        calls.push_back("deliver " + text(t));
        if (during_delivery) {
            during_delivery();
        }
    }
    void press_enter() override { calls.push_back("enter"); }
    std::optional<QString> copy_selection() override {
        calls.push_back("copy selection");
        return selection;
    }
    QStringList focused_program() override {
        calls.push_back("program");
        return program;
    }
    // DeliveredTexts
    void remember(const QString& t) override { calls.push_back("remember " + text(t)); }
    // Cues
    void mark(RecordingMoment moment) override {
        calls.push_back(moment == RecordingMoment::Started   ? "cue started"
                        : moment == RecordingMoment::Stopped ? "cue stopped"
                                                             : "cue cancelled");
    }
    // Notices
    void notify(const QString& message) override { calls.push_back("notice " + text(message)); }
    // DictationView
    void refresh() override { calls.push_back("refresh"); }
    void announce_enabled(bool is_enabled) override { calls.push_back(is_enabled ? "announce on" : "announce off"); }
    void show_overlay(const QString& label) override {
        calls.push_back(label.isEmpty() ? "overlay on" : "overlay on " + text(label));
    }
    void hide_overlay() override { calls.push_back("overlay off"); }
    void label_overlay(const QString& label) override { calls.push_back("overlay label " + text(label)); }
    // DictationSwitch
    [[nodiscard]] bool enabled() const override { return enabled_; }
    void set_enabled(bool is_enabled) override {
        enabled_ = is_enabled;
        calls.push_back(is_enabled ? "switch on" : "switch off");
    }

    /// The idle timer (its `stop` would clash with the microphone's).
    class Timer final : public IdleTimer {
      public:
        explicit Timer(Calls& calls) : calls_(calls) {}
        void start(std::chrono::milliseconds timeout) override {
            // The timeout is listed in milliseconds: the default of 5 minutes gives 5 * 60 * 1000,
            // that is "timer 300000".
            calls_.push_back("timer " + std::to_string(timeout.count()));
        }
        void stop() override { calls_.push_back("timer stop"); }

      private:
        // Refers to the stand's own list, so timer calls fall in one sequence with those of the
        // other parts and their relative order is checked too.
        Calls& calls_;
    };

    // The same object fills eight interface places; the timer, the log and the clock are separate.
    // The two lambdas keep `this`, so the stand must outlive the controller and stay where it is.
    // The tests declare it before the controller, which is therefore destroyed first. The clock
    // lambda reads `now` at each call, so a later change of the field is seen.
    DictationParts parts() {
        return {*this,
                *this,
                *this,
                *this,
                *this,
                *this,
                *this,
                timer,
                *this,
                [this](const QString& line) { calls.push_back("log " + text(line)); },
                [this] { return now; }};
    }

    Calls calls;
    std::string open_error;
    std::string start_error;
    std::optional<std::vector<float>> samples = std::vector<float>(16000, 0.5f); // 1 s
    bool has_model = true;
    std::function<void()> during_delivery;
    /// What the focused window has selected.
    std::optional<QString> selection = QStringLiteral("Выделено");
    QStringList program;
    Timer timer{calls};
    std::chrono::steady_clock::time_point now{};

  private:
    // Open from the start, so an ordinary first press goes straight to "prepare" and "mic start"
    // without a "mic open".
    bool is_open_ = true;
    bool enabled_ = true;
};

/// What happens to the controller in a row.
struct Text {
    const char* text;
};
struct Failed {};
struct TimeOut {};
/// Time passes on the controller's clock.
struct Wait {
    // Added to the stand's clock only: no real time passes, no events are processed and the idle
    // timer does not fire. A time-out has to be fed as `TimeOut`.
    int ms;
};
/// A recent text chosen in the tray menu.
struct Again {
    const char* text;
};
/// The microphone's stream ended on its own.
struct Lost {
    // Expected word for word as the log line; the notice to the user has a fixed text instead.
    const char* reason;
};
using Input = std::variant<Action, Text, Failed, TimeOut, Wait, Again, Lost>;

const Action DICTATE{ActionKind::Dictate};
const Action CANCEL{ActionKind::Cancel};
const Action SUBMIT{ActionKind::Submit};
const Action SWITCH{ActionKind::Enabled};
const Action EDIT{ActionKind::Edit};
Action mode(std::size_t index) {
    // The index counts from zero. The default settings have two modes, so `mode(1)` is the last
    // valid one and `mode(2)` already points past the list.
    return Action{ActionKind::Mode, index, false};
}
Action release(Action pressed) {
    // Works on a copy, so the shared constants stay presses. Kind and index are kept, which lets a
    // release be matched with its press: `release(mode(1))` belongs to `mode(1)` and not to
    // `DICTATE`.
    pressed.is_release = true;
    return pressed;
}

// Turns one input of a row into one call on the controller, except for `Wait`, which touches only
// the clock. The last branch takes whatever the others leave, at present `TimeOut`; an alternative
// added to `Input` without a branch of its own would silently run as a time-out.
void feed(DictationController& c, Stand& stand, const Input& input) {
    if (const auto* a = std::get_if<Action>(&input)) {
        c.handle(*a);
    } else if (const auto* t = std::get_if<Text>(&input)) {
        c.text_ready(QString::fromUtf8(t->text));
    } else if (std::holds_alternative<Failed>(input)) {
        c.transcription_failed();
    } else if (const auto* w = std::get_if<Wait>(&input)) {
        stand.now += std::chrono::milliseconds(w->ms);
    } else if (const auto* again = std::get_if<Again>(&input)) {
        c.deliver_again(QString::fromUtf8(again->text));
    } else if (const auto* lost = std::get_if<Lost>(&input)) {
        c.microphone_lost(QString::fromUtf8(lost->reason));
    } else {
        c.idle_timeout();
    }
}

/// The set-up of a row, on top of the defaults: microphone open, 1 s of sound at 0.5, a model loaded,
/// the settings' defaults (unloading after 5 minutes).
struct Setup {
    std::vector<Input> before{}; ///< brings the controller into the row's state; its calls are not asserted
    std::string open_error{};
    std::string start_error{};
    bool is_closed = false;
    std::optional<std::size_t> sample_count = 16000;
    bool has_model = true;
    bool unload_when_idle = true;
    bool hold_to_talk = true;
    const char* llm_provider = "anthropic";
    const char* llm_api_key = "";
    std::optional<QString> selection = QStringLiteral("Выделено");
};

struct ControlCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    Setup setup;
    Input input;
    DictationState to;
    Calls calls;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ControlCase`. Without it a failure would print the row as raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Input> RECORDING{DICTATE};
const std::vector<Input> WORKING{DICTATE, DICTATE};
const Calls BACK_TO_IDLE{"refresh", "timer 300000"};
// A recording that is not recognised: nothing of it either, not even what was heard while it went on.
const Calls DROPPED_TO_IDLE{"stream dropped", "refresh", "timer 300000"};

// Puts the lists end to end in the order given and removes nothing: `join({{"mic open"}, START})`
// is the one line followed by the five of `START`.
Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class ControllerTable : public testing::TestWithParam<ControlCase> {};

TEST_P(ControllerTable, GoesToItsStateWithExactlyTheseCalls) {
    const ControlCase& c = GetParam();
    Config config;
    config.unload_when_idle = c.setup.unload_when_idle;
    config.hold_to_talk = c.setup.hold_to_talk;
    config.llm_provider = QString::fromUtf8(c.setup.llm_provider);
    config.llm_api_key = QString::fromUtf8(c.setup.llm_api_key);
    Stand stand;
    stand.selection = c.setup.selection;
    DictationController controller(config, stand.parts());
    for (const Input& input : c.setup.before) {
        feed(controller, stand, input);
    }
    stand.calls.clear();
    stand.open_error = c.setup.open_error;
    stand.start_error = c.setup.start_error;
    if (c.setup.is_closed) {
        stand.close();
        stand.calls.clear();
    }
    stand.samples =
        c.setup.sample_count ? std::optional(std::vector<float>(*c.setup.sample_count, 0.5f)) : std::nullopt;
    stand.has_model = c.setup.has_model;

    feed(controller, stand, c.input);
    EXPECT_EQ(controller.state(), c.to);
    EXPECT_EQ(stand.calls, c.calls);
}

const Calls START{"prepare Как есть", "mic start", "refresh", "stream Как есть", "cue started", "overlay on"};
const Calls STOP{"mic stop", "cue stopped", "overlay off"};
const Calls CANCEL_STEPS{"mic cancel", "stream dropped", "cue cancelled",          "overlay off",
                         "refresh",    "timer 300000",   "log recording cancelled"};
const Calls RECORDED{"log recorded 1.0s, rms=0.5000, peak=0.500"};
const Lost UNPLUGGED{"PortAudioError: The input stream stopped"};
const Calls LOST_LOGGED{"log PortAudioError: The input stream stopped"};
const Calls LOST_TOLD{"notice Микрофон отключён - распознаю записанное", "mic lost"};
const Calls EDIT_START = join({START, {"overlay label Правка", "copy selection"}});
const Calls EDIT_STOP = join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть edit Выделено"}});
const Calls DICTATION_STOP = join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}});

INSTANTIATE_TEST_SUITE_P(
    Rows, ControllerTable,
    testing::Values(
        ControlCase{"IdleDictateStarts", {}, DICTATE, DictationState::Recording, START},
        ControlCase{"IdleDictateOpensAClosedMicrophoneFirst",
                    {.is_closed = true},
                    DICTATE,
                    DictationState::Recording,
                    join({{"mic open"}, START})},
        ControlCase{
            "IdleDictateWithAMicrophoneThatCannotOpen",
            {.open_error = "нет устройства", .is_closed = true},
            DICTATE,
            DictationState::Idle,
            {"mic open", "log microphone unavailable: нет устройства", "notice Микрофон недоступен: нет устройства"}},
        ControlCase{"IdleDictateWithAStreamThatCannotStart",
                    {.start_error = "устройство пропало"},
                    DICTATE,
                    DictationState::Idle,
                    {"prepare Как есть", "mic start", "log microphone unavailable: устройство пропало", "mic close",
                     "notice Микрофон недоступен: устройство пропало"}},
        ControlCase{"RecordingDictateStopsAndTranscribes",
                    {.before = RECORDING},
                    DICTATE,
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}})},
        ControlCase{"RecordingDictateWithoutSamples",
                    {.before = RECORDING, .sample_count = std::nullopt},
                    DICTATE,
                    DictationState::Idle,
                    join({STOP, DROPPED_TO_IDLE})},
        ControlCase{"RecordingDictateWithNoSamples",
                    {.before = RECORDING, .sample_count = 0},
                    DICTATE,
                    DictationState::Idle,
                    join({STOP, DROPPED_TO_IDLE})},
        ControlCase{
            "RecordingDictateTooShortIsDroppedSilently",
            {.before = RECORDING, .sample_count = 3200},
            DICTATE,
            DictationState::Idle,
            join({STOP, {"log recorded 0.2s, rms=0.5000, peak=0.500", "log too short: 0.20s"}, DROPPED_TO_IDLE})},
        ControlCase{"RecordingCancel", {.before = RECORDING}, CANCEL, DictationState::Idle, CANCEL_STEPS},
        ControlCase{"RecordingSwitchedOffCancels",
                    {.before = RECORDING},
                    SWITCH,
                    DictationState::Idle,
                    join({{"switch off"}, CANCEL_STEPS, {"refresh", "announce off"}})},
        ControlCase{"IdleSwitchedOff", {}, SWITCH, DictationState::Idle, {"switch off", "refresh", "announce off"}},
        ControlCase{"SwitchedOnAgain",
                    {.before = {SWITCH}},
                    SWITCH,
                    DictationState::Idle,
                    {"switch on", "refresh", "announce on"}},
        ControlCase{"WorkingSwitchedOffGoesOn",
                    {.before = WORKING},
                    SWITCH,
                    DictationState::Working,
                    {"switch off", "refresh", "announce off"}},
        ControlCase{"WorkingIgnoresDictate", {.before = WORKING}, DICTATE, DictationState::Working, {}},
        ControlCase{"WorkingIgnoresCancel", {.before = WORKING}, CANCEL, DictationState::Working, {}},
        ControlCase{"WorkingIgnoresAModeShortcut", {.before = WORKING}, mode(1), DictationState::Working, {}},
        ControlCase{"IdleCancelDoesNothing", {}, CANCEL, DictationState::Idle, {}},
        ControlCase{"IdleSubmitPressesEnter", {}, SUBMIT, DictationState::Idle, {"enter"}},
        ControlCase{"RecordingSubmitPressesEnter", {.before = RECORDING}, SUBMIT, DictationState::Recording, {"enter"}},
        ControlCase{"WorkingSubmitPressesEnter", {.before = WORKING}, SUBMIT, DictationState::Working, {"enter"}},
        ControlCase{"IdleModeShortcutStartsInThatMode",
                    {},
                    mode(1),
                    DictationState::Recording,
                    {"prepare Причесать", "mic start", "refresh", "stream Причесать", "cue started", "overlay on"}},
        ControlCase{"ModeShortcutOutsideTheModesDoesNothing", {}, mode(2), DictationState::Idle, {}},
        ControlCase{"RecordingOfAModeIsTranscribedInThatMode",
                    {.before = {mode(1)}},
                    DICTATE,
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Причесать"}})},
        ControlCase{"AnyModeShortcutStopsARecording",
                    {.before = RECORDING},
                    mode(1),
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}})},
        ControlCase{"WorkingTextIsDelivered",
                    {.before = WORKING},
                    Text{"Привет"},
                    DictationState::Idle,
                    join({{"deliver Привет", "remember Привет"}, BACK_TO_IDLE})},
        ControlCase{"WorkingTextWithoutUnloading",
                    {.before = WORKING, .unload_when_idle = false},
                    Text{"Привет"},
                    DictationState::Idle,
                    {"deliver Привет", "remember Привет", "refresh"}},
        ControlCase{"WorkingFailureReturnsToIdle", {.before = WORKING}, Failed{}, DictationState::Idle, BACK_TO_IDLE},
        ControlCase{"IdleTimeOutUnloads", {}, TimeOut{}, DictationState::Idle, {"unload", "refresh"}},
        ControlCase{"IdleTimeOutWithoutAModel", {.has_model = false}, TimeOut{}, DictationState::Idle, {"unload"}},
        ControlCase{
            "RecordingTimeOutRearms", {.before = RECORDING}, TimeOut{}, DictationState::Recording, {"timer 300000"}},
        ControlCase{"WorkingTimeOutRearms", {.before = WORKING}, TimeOut{}, DictationState::Working, {"timer 300000"}},
        // Hold to talk: the release of the press that started the recording.
        ControlCase{"HeldForTheThresholdTheReleaseStopsAndTranscribes",
                    {.before = {DICTATE, Wait{500}}},
                    release(DICTATE),
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}})},
        ControlCase{"WithHoldingSwitchedOffTheReleaseOfALongPressDoesNothing",
                    {.before = {DICTATE, Wait{3000}}, .hold_to_talk = false},
                    release(DICTATE),
                    DictationState::Recording,
                    {}},
        ControlCase{"WithHoldingSwitchedOffTheNextPressStops",
                    {.before = {DICTATE, Wait{3000}, release(DICTATE)}, .hold_to_talk = false},
                    DICTATE,
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}})},
        ControlCase{"AShortPressLeavesTheRecordingRunning",
                    {.before = {DICTATE, Wait{499}}},
                    release(DICTATE),
                    DictationState::Recording,
                    {}},
        ControlCase{"AfterAShortPressTheNextPressStops",
                    {.before = {DICTATE, Wait{100}, release(DICTATE), Wait{3000}}},
                    DICTATE,
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}})},
        ControlCase{"TheReleaseOfTheStoppingPressDoesNothing",
                    {.before = {DICTATE, Wait{100}, release(DICTATE), Wait{3000}, DICTATE, Wait{900}}},
                    release(DICTATE),
                    DictationState::Working,
                    {}},
        ControlCase{"TheReleaseOfAShortPressOnlyCountsOnce",
                    {.before = {DICTATE, Wait{100}, release(DICTATE), Wait{900}}},
                    release(DICTATE),
                    DictationState::Recording,
                    {}},
        ControlCase{"AHeldModeShortcutStopsInThatMode",
                    {.before = {mode(1), Wait{800}}},
                    release(mode(1)),
                    DictationState::Working,
                    join({STOP, RECORDED, {"refresh", "transcribe 1.00 Причесать"}})},
        ControlCase{"TheReleaseOfAnotherShortcutDoesNotStop",
                    {.before = {mode(1), Wait{800}}},
                    release(DICTATE),
                    DictationState::Recording,
                    {}},
        ControlCase{"TheReleaseOfSubmitDoesNotStop",
                    {.before = {DICTATE, Wait{800}, SUBMIT}},
                    release(SUBMIT),
                    DictationState::Recording,
                    {}},
        ControlCase{
            "HeldAndTooShortIsDroppedSilently",
            {.before = {DICTATE, Wait{600}}, .sample_count = 3200},
            release(DICTATE),
            DictationState::Idle,
            join({STOP, {"log recorded 0.2s, rms=0.5000, peak=0.500", "log too short: 0.20s"}, DROPPED_TO_IDLE})},
        ControlCase{"CancelledWhileHeldTheReleaseDoesNothing",
                    {.before = {DICTATE, Wait{300}, CANCEL, Wait{500}}},
                    release(DICTATE),
                    DictationState::Idle,
                    {}},
        ControlCase{"SwitchedOffWhileHeldTheReleaseDoesNothing",
                    {.before = {DICTATE, SWITCH, Wait{900}}},
                    release(DICTATE),
                    DictationState::Idle,
                    {}},
        ControlCase{"AReleaseInIdleDoesNothing", {.before = {Wait{900}}}, release(DICTATE), DictationState::Idle, {}},
        // A recent text chosen in the tray: typed again, in any state, without touching the recording.
        ControlCase{"IdleDeliversARecentTextAgain",
                    {},
                    Again{"Снова"},
                    DictationState::Idle,
                    {"deliver Снова", "remember Снова"}},
        ControlCase{"RecordingDeliversARecentTextAgainAndGoesOn",
                    {.before = RECORDING},
                    Again{"Снова"},
                    DictationState::Recording,
                    {"deliver Снова", "remember Снова"}},
        ControlCase{"WorkingDeliversARecentTextAgainAndGoesOn",
                    {.before = WORKING},
                    Again{"Снова"},
                    DictationState::Working,
                    {"deliver Снова", "remember Снова"}},
        // The microphone's stream ends on its own: what was recorded is recognised as after a press.
        ControlCase{"RecordingMicrophoneLostTranscribesWhatWasRecorded",
                    {.before = RECORDING},
                    UNPLUGGED,
                    DictationState::Working,
                    join({LOST_LOGGED, STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}, LOST_TOLD})},
        ControlCase{"ModeRecordingMicrophoneLostTranscribesInThatMode",
                    {.before = {mode(1)}},
                    UNPLUGGED,
                    DictationState::Working,
                    join({LOST_LOGGED, STOP, RECORDED, {"refresh", "transcribe 1.00 Причесать"}, LOST_TOLD})},
        ControlCase{"RecordingMicrophoneLostTooShortIsToldAndIdles",
                    {.before = RECORDING, .sample_count = 3200},
                    UNPLUGGED,
                    DictationState::Idle,
                    join({LOST_LOGGED,
                          STOP,
                          {"log recorded 0.2s, rms=0.5000, peak=0.500", "log too short: 0.20s"},
                          DROPPED_TO_IDLE,
                          LOST_TOLD})},
        ControlCase{"HeldMicrophoneLostStopsAndTheReleaseDoesNothing",
                    {.before = {DICTATE, Wait{800}, UNPLUGGED, Wait{500}}},
                    release(DICTATE),
                    DictationState::Working,
                    {}},
        ControlCase{
            "IdleMicrophoneLostClosesSilently", {}, UNPLUGGED, DictationState::Idle, join({LOST_LOGGED, {"mic lost"}})},
        ControlCase{"WorkingMicrophoneLostClosesAndGoesOn",
                    {.before = WORKING},
                    UNPLUGGED,
                    DictationState::Working,
                    join({LOST_LOGGED, {"mic lost"}})},
        ControlCase{"AfterALostMicrophoneTheNextPressOpensItFirst",
                    {.before = {DICTATE, UNPLUGGED, Text{"Привет"}}},
                    DICTATE,
                    DictationState::Recording,
                    join({{"mic open"}, START})},
        // An edit by voice: the press copies the selection, the words say what to do with it.
        ControlCase{"IdleEditWithoutAProviderIsToldAndRecordsNothing",
                    {},
                    EDIT,
                    DictationState::Idle,
                    {"notice Для правки голосом нужен провайдер на странице «Режимы»"}},
        ControlCase{"IdleEditRecordsLabelledThenCopiesTheSelection",
                    {.llm_api_key = "k"},
                    EDIT,
                    DictationState::Recording,
                    EDIT_START},
        ControlCase{
            "TheOwnServerNeedsNoKeyForAnEdit", {.llm_provider = "local"}, EDIT, DictationState::Recording, EDIT_START},
        ControlCase{"ABlankKeyIsNoProvider",
                    {.llm_api_key = "  "},
                    EDIT,
                    DictationState::Idle,
                    {"notice Для правки голосом нужен провайдер на странице «Режимы»"}},
        ControlCase{
            "EditWithAMicrophoneThatCannotOpenCopiesNothing",
            {.open_error = "нет устройства", .is_closed = true, .llm_api_key = "k"},
            EDIT,
            DictationState::Idle,
            {"mic open", "log microphone unavailable: нет устройства", "notice Микрофон недоступен: нет устройства"}},
        ControlCase{"RecordingEditIsTranscribedAsAnEditOfTheSelection",
                    {.before = {EDIT}, .llm_api_key = "k"},
                    EDIT,
                    DictationState::Working,
                    EDIT_STOP},
        ControlCase{"HeldEditStopsOnItsRelease",
                    {.before = {EDIT, Wait{800}}, .llm_api_key = "k"},
                    release(EDIT),
                    DictationState::Working,
                    EDIT_STOP},
        ControlCase{"DictateStopsAnEditAsAnEdit",
                    {.before = {EDIT}, .llm_api_key = "k"},
                    DICTATE,
                    DictationState::Working,
                    EDIT_STOP},
        ControlCase{"EditStopsADictationAsADictation",
                    {.before = RECORDING, .llm_api_key = "k"},
                    EDIT,
                    DictationState::Working,
                    DICTATION_STOP},
        ControlCase{"WorkingIgnoresEdit", {.before = WORKING, .llm_api_key = "k"}, EDIT, DictationState::Working, {}},
        ControlCase{"TheAnswerReplacesTheSelection",
                    {.before = {EDIT, EDIT}, .llm_api_key = "k"},
                    Text{"Ответ"},
                    DictationState::Idle,
                    join({{"deliver Ответ", "remember Ответ"}, BACK_TO_IDLE})},
        ControlCase{"AFailedEditTypesNothing",
                    {.before = {EDIT, EDIT}, .llm_api_key = "k"},
                    Failed{},
                    DictationState::Idle,
                    BACK_TO_IDLE},
        ControlCase{"WithoutASelectionTheWordsAreADictation",
                    {.before = {EDIT}, .llm_api_key = "k", .selection = std::nullopt},
                    EDIT,
                    DictationState::Working,
                    DICTATION_STOP},
        ControlCase{"WithoutASelectionTheDeliveryIsTold",
                    {.before = {EDIT, EDIT}, .llm_api_key = "k", .selection = std::nullopt},
                    Text{"Слова"},
                    DictationState::Idle,
                    join({{"deliver Слова", "remember Слова", "notice Нет выделения - текст вставлен как диктовка"},
                          BACK_TO_IDLE})},
        ControlCase{"AFailedUnselectedEditLeavesNoNoticeForTheNextDictation",
                    {.before = {EDIT, EDIT, Failed{}, DICTATE, DICTATE}, .llm_api_key = "k", .selection = std::nullopt},
                    Text{"Слова"},
                    DictationState::Idle,
                    join({{"deliver Слова", "remember Слова"}, BACK_TO_IDLE})},
        ControlCase{"ACancelledEditIsForgotten",
                    {.before = {EDIT, CANCEL, DICTATE}, .llm_api_key = "k"},
                    DICTATE,
                    DictationState::Working,
                    DICTATION_STOP}),
    [](const testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

// ---- The dictation shortcut follows the focused window's program ----

struct WindowCase {
    const char* name;
    std::vector<QStringList> apps; ///< per mode: a third mode "Третий" is added when three are given
    long long active_mode;
    QStringList program; ///< what the focused window's program is
    std::vector<Input> inputs;
    Calls calls;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class ModeForWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ModeForWindow, ThePressThatStartsTakesTheFirstModeListingTheProgram) {
    const WindowCase& c = GetParam();
    Config config;
    config.modes.resize(c.apps.size());
    if (c.apps.size() > 2) {
        config.modes[2].name = QStringLiteral("Третий");
    }
    for (std::size_t i = 0; i < c.apps.size(); ++i) {
        config.modes[i].apps = c.apps[i];
    }
    config.active_mode = c.active_mode;
    Stand stand;
    stand.program = c.program;
    DictationController controller(config, stand.parts());
    for (const Input& input : c.inputs) {
        feed(controller, stand, input);
    }
    EXPECT_EQ(stand.calls, c.calls);
}

const QStringList XTERM{QStringLiteral("XTerm"), QStringLiteral("xterm")};
const QStringList NO_APPS;
const Calls STOPPED_IN_MODE_1 = join({STOP, RECORDED, {"refresh", "transcribe 1.00 Причесать"}});
const Calls STOPPED_IN_MODE_0 = join({STOP, RECORDED, {"refresh", "transcribe 1.00 Как есть"}});

INSTANTIATE_TEST_SUITE_P(
    Rows, ModeForWindow,
    testing::Values(
        WindowCase{"AListedProgramTakesItsModeAndTheOverlayNamesIt",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   XTERM,
                   {DICTATE, DICTATE},
                   join({{"program", "log mode 1 follows the window of XTerm", "prepare Причесать", "mic start",
                          "refresh", "stream Причесать", "cue started", "overlay on Причесать"},
                         STOPPED_IN_MODE_1})},
        WindowCase{"AnotherProgramDictatesInTheCurrentMode",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   {QStringLiteral("Zenity")},
                   {DICTATE, DICTATE},
                   join({{"program"}, START, STOPPED_IN_MODE_0})},
        WindowCase{"AnUnknownProgramDictatesInTheCurrentMode",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   {},
                   {DICTATE},
                   join({{"program"}, START})},
        WindowCase{"WithoutAnyListTheFocusIsNotAsked", {NO_APPS, NO_APPS}, 0, XTERM, {DICTATE}, START},
        WindowCase{"TheFirstListingModeWinsOverLaterOnesAndTheActiveOne",
                   {{QStringLiteral("gedit")}, {QStringLiteral(" XTERM ")}, {QStringLiteral("XTerm")}},
                   2,
                   XTERM,
                   {DICTATE},
                   {"program", "log mode 1 follows the window of XTerm", "prepare Причесать", "mic start", "refresh",
                    "stream Причесать", "cue started", "overlay on Причесать"}},
        WindowCase{"TheActiveModeListingTheProgramIsNamedToo",
                   {{QStringLiteral("XTerm")}, NO_APPS},
                   0,
                   XTERM,
                   {DICTATE},
                   {"program", "log mode 0 follows the window of XTerm", "prepare Как есть", "mic start", "refresh",
                    "stream Как есть", "cue started", "overlay on Как есть"}},
        WindowCase{"AModeShortcutKeepsItsOwnMode",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   XTERM,
                   {mode(0), DICTATE},
                   join({START, STOPPED_IN_MODE_0})},
        WindowCase{"AHeldPressStopsInTheWindowsMode",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   XTERM,
                   {DICTATE, Wait{800}, release(DICTATE)},
                   join({{"program", "log mode 1 follows the window of XTerm", "prepare Причесать", "mic start",
                          "refresh", "stream Причесать", "cue started", "overlay on Причесать"},
                         STOPPED_IN_MODE_1})},
        WindowCase{"ACancelledRecordingLeavesTheNextPressToAskAgain",
                   {NO_APPS, {QStringLiteral("xterm")}},
                   0,
                   {QStringLiteral("Zenity")},
                   {DICTATE, CANCEL, DICTATE},
                   join({{"program"}, START, CANCEL_STEPS, {"program"}, START})}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// ---- Settings read at each step ----

TEST(ControllerSettings, IdleTimerAndModelFollowTheLiveRecord) {
    Config config;
    // Changed again after the controller is built. The test depends on the controller looking at
    // this very record at each step and not at values taken in its constructor.
    config.unload_when_idle = false;
    Stand stand;
    DictationController controller(config, stand.parts());
    controller.restart_idle_timer();
    EXPECT_TRUE(stand.calls.empty()) << "unloading off: nothing armed";
    config.unload_when_idle = true;
    // 0.002 minutes is 0.002 * 60000 = 120 ms, which shows that a fraction of a minute is not
    // rounded away before the conversion.
    config.idle_minutes = 0.002;
    controller.restart_idle_timer();
    config.active_mode = 1;
    controller.reload_engine();
    // The stand already reports an open microphone, yet "mic open" is expected: this call opens it
    // unconditionally, unlike a press, which opens only a closed one.
    controller.open_microphone();
    EXPECT_EQ(stand.calls, (Calls{"timer 120", "prepare Причесать", "mic open"}));
}

TEST(ControllerSettings, AModeRemovedDuringItsRecordingGivesWayToTheCurrentOne) {
    // The mode is read at the stop; its index may point past the list by then.
    Config config;
    Stand stand;
    DictationController controller(config, stand.parts());
    controller.handle(mode(1));
    // Leaves only index 0, while the running recording still carries index 1. The stop must check
    // the index against the present list before using it, and here it falls back to the active
    // mode, which is still the first.
    config.modes.resize(1);
    stand.calls.clear();
    controller.handle(DICTATE);
    EXPECT_EQ(stand.calls.back(), "transcribe 1.00 Как есть");
}

// ---- Inputs never run inside another input or a nested wait ----

TEST(ControllerQueue, APressDuringThePastePauseIsHandledAfterTheDelivery) {
    Config config;
    Stand stand;
    DictationController controller(config, stand.parts());
    controller.handle(DICTATE);
    controller.handle(DICTATE);
    ASSERT_EQ(controller.state(), DictationState::Working);
    // The paste pause: a nested event loop, during which the hooks' queued press arrives.
    stand.during_delivery = [&] {
        // Needs a `QCoreApplication`, as does any Qt event loop. It keeps `deliver` from returning
        // while other events are served, which is how an input can reach the controller in the
        // middle of another.
        QEventLoop pause;
        // Fires as soon as the nested loop turns, when the state is still working. Handled on the
        // spot the press would be ignored, as the row `WorkingIgnoresDictate` shows, and the
        // user's press would be lost.
        QTimer::singleShot(0, &pause, [&] { controller.handle(DICTATE); });
        QTimer::singleShot(50, &pause, &QEventLoop::quit);
        // The flag holds back user input such as keys and clicks but not timers, so both shots
        // above still fire and the second one ends the loop.
        pause.exec(QEventLoop::ExcludeUserInputEvents);
        // Marks the end of the wait in the list. The calls of `START` must come after it, and
        // after "remember" and the return to idle.
        stand.calls.push_back("pause over");
    };
    stand.calls.clear();
    // The waiting press is run before this returns: the state is checked right after it, with no
    // further turn of an event loop.
    controller.text_ready(QStringLiteral("Привет"));
    EXPECT_EQ(controller.state(), DictationState::Recording) << "the press was not dropped";
    EXPECT_EQ(stand.calls, join({{"deliver Привет", "pause over", "remember Привет"}, BACK_TO_IDLE, START}))
        << "handled after the delivery, not inside it";
}

TEST(ControllerQueue, InputsWaitForEveryHoldAndRunInTheirOrder) {
    Config config;
    Stand stand;
    DictationController controller(config, stand.parts());
    {
        const ActionHold outer(controller);
        {
            const ActionHold inner(controller);
            controller.handle(DICTATE);
            controller.handle(SUBMIT);
        }
        // The inner hold is gone but the outer one remains, so this input waits behind the two
        // before it. Holds are counted, and only the end of the last one lets the queue run.
        controller.handle(CANCEL);
        EXPECT_TRUE(stand.calls.empty()) << "nothing runs while a hold remains";
        EXPECT_EQ(controller.state(), DictationState::Idle);
    }
    // The state was idle before the queue ran as well, so it proves little by itself; the list
    // below shows that all three inputs ran, and in which order.
    EXPECT_EQ(controller.state(), DictationState::Idle);
    EXPECT_EQ(stand.calls, join({START, {"enter"}, CANCEL_STEPS}));
}

TEST(ControllerQueue, APressAndItsReleaseThatWaitedTogetherKeepTheTimeBetweenThem) {
    // Held during a save: both wait, and run at the same moment, but the user held the button for 0.7 s.
    Config config;
    Stand stand;
    DictationController controller(config, stand.parts());
    {
        const ActionHold hold(controller);
        controller.handle(DICTATE);
        // The time of an input is taken when it arrives, not when it is run. Both run at the end
        // of the hold, so times read then would differ by 0 ms, below the 500 ms threshold, and
        // the recording would go on instead of being stopped.
        stand.now += std::chrono::milliseconds(700);
        controller.handle(release(DICTATE));
    }
    EXPECT_EQ(controller.state(), DictationState::Working);
}

TEST(ControllerQueue, AHoldLeftByAnErrorHandsItsInputsToTheEventLoop) {
    Config config;
    Stand stand;
    DictationController controller(config, stand.parts());
    try {
        const ActionHold hold(controller);
        controller.handle(DICTATE);
        // The hold is destroyed while this exception is on its way. A second exception escaping
        // from a destructor at that moment would end the program, so the queued press must not be
        // run there.
        throw std::runtime_error("save failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(controller.state(), DictationState::Idle) << "not run while unwinding";
    // One turn of the event loop runs what the hold left behind: the press is postponed, not lost.
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.state(), DictationState::Recording);
}

// ---- Action names at the hooks' edge ----

TEST(ActionNames, RoundTripAndStrangersAreRefused) {
    for (const Action& a : {DICTATE, SUBMIT, CANCEL, SWITCH, EDIT, mode(0), mode(12), release(DICTATE), release(EDIT),
                            release(mode(3))}) {
        EXPECT_EQ(parse_action(action_name(a)), a) << text(action_name(a));
    }
    EXPECT_EQ(action_name(mode(3)), QStringLiteral("mode:3"));
    EXPECT_EQ(action_name(release(mode(3))), QStringLiteral("release:mode:3"));
    for (const char* name :
         {"", "no-such-action", "mode:", "mode:-1", "mode:+1", "mode: 1", "mode:1x", "Dictate",
          "mode:99999999999999999999999", "release:", "release:release:dictate", "dictate:release", "release:mode:x"}) {
        EXPECT_EQ(parse_action(QString::fromLatin1(name)), std::nullopt) << name;
    }
}

TEST(ActionNames, HooksGetGlobalActionsFirstThenModesInOrder) {
    Config c;
    c.modes.push_back(
        Mode{QStringLiteral("Третий"), {}, QStringLiteral("en"), {}, Shortcut::keys(QStringLiteral("f7")), {}});
    c.modes[0].shortcut = Shortcut::mouse(QStringLiteral("x2")); // the dictate button: dictate wins
    c.modes[1].shortcut = Shortcut::keys(QStringLiteral("f7"));  // same as mode 2: the first mode wins
    const Bindings table = action_bindings(c);
    const std::size_t globals = c.shortcuts.size();
    ASSERT_EQ(globals, 5U);
    ASSERT_EQ(table.size(), globals + 3);
    for (std::size_t i = 0; i < globals; ++i) {
        EXPECT_EQ(table[i], c.shortcuts[i]);
    }
    EXPECT_EQ(table[4].first, QStringLiteral("edit"));
    EXPECT_EQ(table[globals].first, QStringLiteral("mode:0"));
    EXPECT_EQ(table[globals + 1].first, QStringLiteral("mode:1"));
    EXPECT_EQ(table[globals + 2].first, QStringLiteral("mode:2"));
}

} // namespace
} // namespace sayquill
