// SPDX-License-Identifier: MIT
// The settings window: what building it writes, what every control writes and calls, the clash warning, the
// modes page flows, the status lines and the key check against a local HTTP server.
#include "audio/recorder.h"
#include "config/config.h"
#include "platform/crash.h"
#include "speech/whisper_model.h"
#include "support/local_http_server.h"
#include "support/scoped_env.h"
#include "support/text.h"
#include "ui/choices.h"
#include "ui/settings.h"
#include "ui/settings_support.h"
#include "ui/widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

// Readable failure messages for texts and lists of texts.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sayquill {
namespace {

using test::q;
using test::ScopedEnv;
using test::TestHost;

// Counts completed saves of `config.json`: each one creates `config.tmp` and ends in one move onto the file. The
// kernel queues the events before the move returns, so reading right after an action sees all of them; watching
// the creations too keeps two saves in a row from merging into one queued event.
class SaveCounter final {
  public:
    explicit SaveCounter(const QString& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO), 0);
    }
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;
    ~SaveCounter() { ::close(fd_); }

    /// Saves since the last call.
    int take() {
        int saves = 0;
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got <= 0) {
                return saves;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && std::string(event->name) == "config.json") {
                    ++saves;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int fd_;
};

// The control of the row titled `title` anywhere under `root`.
template <class W> W* control(QWidget* root, const QString& title) {
    for (Row* row : root->findChildren<Row*>()) {
        const auto* label = row->findChild<QLabel*>(QStringLiteral("rowTitle"), Qt::FindDirectChildrenOnly);
        if (label != nullptr && label->text() == title) {
            if (auto* found = row->findChild<W*>()) {
                return found;
            }
        }
    }
    ADD_FAILURE() << "no control in the row " << title.toStdString();
    return nullptr;
}

// Records `shortcut` through `button` the way a user does: a click arms the capture, then a press reaches it.
void record(TestHost& host, ShortcutButton* button, const Shortcut& shortcut) {
    ASSERT_NE(button, nullptr);
    QSignalSpy changed(button, &ShortcutButton::changed);
    QTest::mouseClick(button->button, Qt::LeftButton);
    ASSERT_TRUE(host.capture.fire(shortcut));
    ASSERT_TRUE(changed.wait(5000));
}

ShortcutButton* mode_button(SettingsWindow& window) {
    auto* button = test::Controls(window).mode_shortcut_holder->findChild<ShortcutButton*>();
    EXPECT_NE(button, nullptr);
    return button;
}

Shortcut mouse(const char* button) {
    return Shortcut::mouse(q(button));
}

class SettingsPage : public testing::Test {
  protected:
    QTemporaryDir dir;
    ScopedEnv appdata{"APPDATA", dir.filePath(QStringLiteral("appdata")).toStdString()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg")).toStdString()};
    std::unique_ptr<TestHost> host;
    std::unique_ptr<SaveCounter> saves;
    std::unique_ptr<SettingsWindow> window;

    [[nodiscard]] QString folder() const { return dir.filePath(QStringLiteral("settings")); }
    [[nodiscard]] QString file() const { return folder() + QStringLiteral("/config.json"); }

    // A record as a settings file would give it, then the window over it.
    void build(const std::function<void(Config&)>& prepare = {}, polish::Route route = {}) {
        ASSERT_TRUE(QDir().mkpath(folder()));
        host = std::make_unique<TestHost>(file());
        if (prepare) {
            prepare(host->record);
        }
        saves = std::make_unique<SaveCounter>(folder());
        window = std::make_unique<SettingsWindow>(*host, std::move(route));
    }
    // What the file holds now; the key is never in it.
    [[nodiscard]] Config stored() const {
        test::MemoryKeyStore empty;
        return Config::load(file(), empty);
    }
    [[nodiscard]] test::Controls ui() const { return test::Controls(*window); }
    // Forgets what building did.
    void reset() {
        host->calls.clear();
        host->notices.clear();
        saves->take();
    }
};

// ---- Building and the frame --------------------------------------------------------------------------------------

TEST_F(SettingsPage, FirstRunBuildWritesTheFileOnceAndAsksForTheModelOnce) {
    build();
    EXPECT_TRUE(QFile::exists(file()));
    EXPECT_EQ(saves->take(), 1) << "only the modes page's selection writes, through apply_config";
    EXPECT_EQ(host->calls, QStringList{QStringLiteral("apply")});
    EXPECT_TRUE(window->isHidden());
    EXPECT_EQ(window->windowTitle(), q("Sayquill - настройки"));
    EXPECT_EQ(window->size(), QSize(940, 700));
    EXPECT_EQ(ui().pages->count(), 6);
    EXPECT_EQ(ui().pages->currentIndex(), 0);
    EXPECT_FALSE(window->styleSheet().isEmpty());
    EXPECT_FALSE(QPixmap(QStringLiteral(":/ui/arrow-down.xpm")).isNull()) << "the sheet's combo arrow is linked in";
}

TEST_F(SettingsPage, SidebarButtonsShowTheirPagesWithExactlyOneChecked) {
    build();
    const QList<QAbstractButton*> items = ui().sidebar_group->buttons();
    ASSERT_EQ(items.size(), 6);
    for (int i = 5; i >= 0; --i) {
        QAbstractButton* item = ui().sidebar_group->button(i);
        EXPECT_EQ(item->text(), PAGE_TITLES.at(static_cast<std::size_t>(i)));
        QTest::mouseClick(item, Qt::LeftButton);
        EXPECT_EQ(ui().pages->currentIndex(), i);
        int checked = 0;
        for (QAbstractButton* b : items) {
            checked += b->isChecked() ? 1 : 0;
        }
        EXPECT_EQ(checked, 1);
        EXPECT_TRUE(item->isChecked());
        auto* heading = ui().pages->currentWidget()->findChild<QLabel*>(QStringLiteral("pageTitle"));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), item->text());
    }
    EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("sidebar"))->testAttribute(Qt::WA_StyledBackground));
}

TEST_F(SettingsPage, CloseHidesAndKeepsThePageAndTheControls) {
    build();
    window->show();
    QTest::mouseClick(ui().sidebar_group->button(3), Qt::LeftButton);
    ui().key_edit->setText(QStringLiteral("typed"));
    const QPointer<SettingsWindow> alive(window.get());
    EXPECT_FALSE(window->close()) << "the close is refused";
    EXPECT_TRUE(window->isHidden());
    ASSERT_TRUE(alive);
    window->show();
    EXPECT_EQ(ui().pages->currentIndex(), 3);
    EXPECT_EQ(ui().key_edit->text(), QStringLiteral("typed"));
}

// On Wayland no press of another window reaches our hooks: the page gives the commands to bind in the desktop's
// settings, each with a copy button, and names the ways the session offers; X11 keeps its shortcut buttons.
TEST_F(SettingsPage, WaylandPageGivesTheDesktopCommandsToCopy) {
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        const ScopedEnv display{"WAYLAND_DISPLAY",
                                wayland ? std::optional<std::string>("sayquill-no-such-display") : std::nullopt};
        const ScopedEnv type{"XDG_SESSION_TYPE", std::string(wayland ? "wayland" : "x11")};
        const ScopedEnv sway{"SWAYSOCK", std::nullopt};
        const ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::string("sway")};
        build();
        window->show();
        for (const ShortcutRowText& row : SHORTCUT_ROWS) {
            SCOPED_TRACE(row.action.toStdString());
            auto* button = window->findChild<ShortcutButton*>(q("shortcut:") + row.action);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->isVisible(), !wayland);
            auto* copy = window->findChild<QPushButton*>(q("copyCommand:") + row.action);
            if (!wayland) {
                EXPECT_EQ(copy, nullptr);
                continue;
            }
            ASSERT_NE(copy, nullptr);
            EXPECT_TRUE(copy->isVisible());
            QTest::mouseClick(copy, Qt::LeftButton);
            EXPECT_EQ(QGuiApplication::clipboard()->text(), desktop_command(row.action));
        }
        const auto labels = window->findChildren<QLabel*>();
        const auto with_role = [&](const char* role) {
            return std::count_if(labels.begin(), labels.end(),
                                 [&](const QLabel* l) { return l->property(ROLE_PROPERTY).toString() == q(role); });
        };
        EXPECT_EQ(with_role("commandsNote"), wayland ? 1 : 0);
        EXPECT_EQ(with_role("sessionLine"), wayland ? 1 : 0);
        // The mouse's buttons by its devices: offered on Wayland only, off until the user turns it on.
        const QString mouse_title = q("Кнопки мыши через /dev/input");
        EXPECT_EQ(
            std::count_if(labels.begin(), labels.end(), [&](const QLabel* l) { return l->text() == mouse_title; }),
            wayland ? 1 : 0);
        if (wayland) {
            reset();
            QTest::mouseClick(control<Switch>(window.get(), mouse_title), Qt::LeftButton);
            EXPECT_TRUE(stored().evdev_mouse_buttons);
            EXPECT_EQ(host->calls, QStringList{q("apply")});
        }
        if (wayland) {
            auto* session = test::named<QLabel>(*window, "sessionLine");
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->text(), q("Wayland (sway): нет связи с композитором"));
        }
        window.reset();
    }
}

TEST(DesktopCommand, NamesTheCommandLineOfEachAction) {
    const QString program = QCoreApplication::applicationFilePath();
    EXPECT_EQ(desktop_command(q("dictate")), program + q(" --action dictate"));
    EXPECT_EQ(desktop_command(q("dictate"), true), program + q(" --action dictate --release"));
    EXPECT_EQ(desktop_command(q("submit")), program + q(" --action submit"));
    EXPECT_EQ(desktop_command(q("cancel")), program + q(" --action cancel"));
    EXPECT_EQ(desktop_command(q("enabled")), program + q(" --action toggle")) << "the command line's name";
}

// ---- Every control: its key, then save or apply with the right microphone flag -----------------------------------

struct ControlCase {
    const char* name;
    std::function<void(Config&)> prepare;                // the record before the window is built
    std::function<void(SettingsWindow&, TestHost&)> act; // what the user does
    std::function<void(const Config&)> check;            // on the live record and on the file alike
    QStringList calls;                                   // what the window asks of its owner
};
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsControl : public SettingsPage, public testing::WithParamInterface<ControlCase> {};

TEST_P(SettingsControl, WritesItsKeyThenSavesOrApplies) {
    const ControlCase& c = GetParam();
    build(c.prepare);
    reset();
    c.act(*window, *host);
    EXPECT_EQ(saves->take(), 1) << "one write of the whole file";
    EXPECT_EQ(host->calls, c.calls);
    EXPECT_TRUE(host->notices.isEmpty());
    {
        SCOPED_TRACE("live record");
        c.check(host->record);
    }
    {
        SCOPED_TRACE("settings file");
        c.check(stored());
    }
}

const QStringList SAVE_ONLY;
const QStringList APPLY{QStringLiteral("apply")};
const QStringList APPLY_REOPEN{QStringLiteral("apply(reopen)")};

void click_switch(SettingsWindow& window, const char* title) {
    QTest::mouseClick(control<Switch>(&window, q(title)), Qt::LeftButton);
}

const std::vector<ControlCase> CONTROL_CASES = {
    {"DictateShortcut",
     {},
     [](SettingsWindow& w, TestHost& h) {
         record(h, test::Controls(w).shortcut_buttons[0], Shortcut::keys(q("f8"), {q("ctrl")}));
     },
     [](const Config& c) { EXPECT_EQ(c.shortcuts[0].second, Shortcut::keys(q("f8"), {q("ctrl")})); },
     APPLY},
    {"ClearedSubmitShortcut",
     {},
     [](SettingsWindow& w, TestHost&) {
         QTest::mouseClick(test::Controls(w).shortcut_buttons[1]->clear_button, Qt::LeftButton);
     },
     [](const Config& c) {
         EXPECT_EQ(c.shortcuts[1].first, q("submit"));
         EXPECT_FALSE(c.shortcuts[1].second.assigned());
     },
     APPLY},
    {"EditShortcut",
     {},
     [](SettingsWindow& w, TestHost& h) {
         record(h, control<ShortcutButton>(&w, q("Правка голосом")), Shortcut::keys(q("e"), {q("ctrl"), q("alt")}));
     },
     [](const Config& c) {
         EXPECT_EQ(c.shortcuts[4], std::make_pair(q("edit"), Shortcut::keys(q("e"), {q("ctrl"), q("alt")})));
     },
     APPLY},
    {"HoldToTalkOff",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Удерживать для записи"); },
     [](const Config& c) { EXPECT_FALSE(c.hold_to_talk); },
     SAVE_ONLY},
    {"HoldToTalkOnAgain", [](Config& c) { c.hold_to_talk = false; },
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Удерживать для записи"); },
     [](const Config& c) { EXPECT_TRUE(c.hold_to_talk); }, SAVE_ONLY},
    {"StartWithSession",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Запускать вместе с системой"); },
     [](const Config& c) { EXPECT_TRUE(c.autostart); },
     APPLY},
    {"SelectMode",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).modes_list->setCurrentRow(1); },
     [](const Config& c) { EXPECT_EQ(c.active_mode, 1); },
     APPLY},
    {"ModeName",
     {},
     [](SettingsWindow& w, TestHost&) { QTest::keyClicks(test::Controls(w).mode_name, q("!")); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].name, q("Как есть!")); },
     SAVE_ONLY},
    {"ModeInstruction",
     {},
     [](SettingsWindow& w, TestHost&) { QTest::keyClicks(test::Controls(w).mode_instruction, q("x")); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].instruction, q("x")); },
     SAVE_ONLY},
    {"ModeLanguage",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).mode_language->setCurrentIndex(2); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].language, q("auto")); },
     SAVE_ONLY},
    {"ModeModel",
     {},
     [](SettingsWindow& w, TestHost&) {
         QComboBox* box = test::Controls(w).mode_model;
         box->setCurrentIndex(box->findData(q("base")));
     },
     [](const Config& c) { EXPECT_EQ(c.modes[0].model, q("base")); },
     APPLY},
    {"ModeModelBackToTheGeneralOne", [](Config& c) { c.modes[0].model = q("medium"); },
     [](SettingsWindow& w, TestHost&) { test::Controls(w).mode_model->setCurrentIndex(0); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].model, QString()); }, APPLY},
    {"ModeApps",
     {},
     [](SettingsWindow& w, TestHost&) { QTest::keyClicks(test::Controls(w).mode_apps, q("x")); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].apps, QStringList{q("x")}); },
     SAVE_ONLY},
    {"ModeAppsCleared", [](Config& c) { c.modes[0].apps = {q("XTerm")}; },
     [](SettingsWindow& w, TestHost&) {
         QLineEdit* field = test::Controls(w).mode_apps;
         field->selectAll();
         QTest::keyClick(field, Qt::Key_Backspace);
     },
     [](const Config& c) { EXPECT_TRUE(c.modes[0].apps.isEmpty()); }, SAVE_ONLY},
    {"ModeShortcut",
     {},
     [](SettingsWindow& w, TestHost& h) { record(h, mode_button(w), Shortcut::keys(q("f9"))); },
     [](const Config& c) { EXPECT_EQ(c.modes[0].shortcut, Shortcut::keys(q("f9"))); },
     APPLY},
    {"Provider",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).provider_box->setCurrentIndex(2); },
     [](const Config& c) { EXPECT_EQ(c.llm_provider, q("groq")); },
     SAVE_ONLY},
    {"ProviderOwnServer",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).provider_box->setCurrentIndex(3); },
     [](const Config& c) { EXPECT_EQ(c.llm_provider, q("local")); },
     SAVE_ONLY},
    {"ServerAddressTrimmed", [](Config& c) { c.llm_provider = q("local"); },
     [](SettingsWindow& w, TestHost&) {
         QLineEdit* field = test::Controls(w).server_address;
         field->clear();
         QTest::keyClicks(field, q(" https://192.168.1.7:8080/v1 "));
         QTest::keyClick(field, Qt::Key_Return);
     },
     [](const Config& c) { EXPECT_EQ(c.llm_base_url, q("https://192.168.1.7:8080/v1")); }, SAVE_ONLY},
    {"ServerModelTrimmed", [](Config& c) { c.llm_provider = q("local"); },
     [](SettingsWindow& w, TestHost&) {
         QTest::keyClicks(test::Controls(w).server_model, q(" qwen2.5:7b "));
         QTest::keyClick(test::Controls(w).server_model, Qt::Key_Return);
     },
     [](const Config& c) { EXPECT_EQ(c.llm_model, q("qwen2.5:7b")); }, SAVE_ONLY},
    {"ServerModelEmptied",
     [](Config& c) {
         c.llm_provider = q("local");
         c.llm_model = q("phi3");
     },
     [](SettingsWindow& w, TestHost&) {
         ASSERT_EQ(test::Controls(w).server_model->text(), q("phi3"));
         test::Controls(w).server_model->clear();
         QTest::keyClick(test::Controls(w).server_model, Qt::Key_Return);
     },
     [](const Config& c) { EXPECT_EQ(c.llm_model, QString()); }, SAVE_ONLY},
    {"KeyTrimmedAndKeptOutOfTheFile",
     {},
     [](SettingsWindow& w, TestHost&) {
         QTest::keyClicks(test::Controls(w).key_edit, q("  sk-abc  "));
         QTest::keyClick(test::Controls(w).key_edit, Qt::Key_Return);
         EXPECT_EQ(test::Controls(w).key_edit->text(), q("  sk-abc  ")) << "the field keeps what was typed";
     },
     [](const Config& c) {
         // The file never holds the key: the live record has it trimmed, the file an empty text.
         EXPECT_TRUE(c.llm_api_key == q("sk-abc") || c.llm_api_key.isEmpty());
     },
     SAVE_ONLY},
    {"VocabularyTrimmed",
     {},
     [](SettingsWindow& w, TestHost&) {
         test::Controls(w).vocabulary_edit->setPlainText(q("  Sayquill \n\n\tPortAudio\t\n   \nSayquill"));
     },
     [](const Config& c) {
         EXPECT_EQ(c.vocabulary, (QStringList{q("Sayquill"), q("PortAudio"), q("Sayquill")}));
     },
     SAVE_ONLY},
    {"VocabularyEmptied",
     [](Config& c) {
         c.vocabulary = {q("a"), q("b")};
     },
     [](SettingsWindow& w, TestHost&) {
         ASSERT_EQ(test::Controls(w).vocabulary_edit->toPlainText(), q("a\nb"));
         test::Controls(w).vocabulary_edit->clear();
     },
     [](const Config& c) { EXPECT_TRUE(c.vocabulary.isEmpty()); }, SAVE_ONLY},
    {"Microphone",
     {},
     [](SettingsWindow& w, TestHost&) {
         ASSERT_GE(test::Controls(w).mic_box->count(), 2) << "the test desktop's PulseAudio gives input devices";
         test::Controls(w).mic_box->setCurrentIndex(1);
     },
     [](const Config& c) {
         ASSERT_TRUE(c.mic_device.has_value());
         bool is_number = false;
         c.mic_device->toInt(&is_number);
         EXPECT_TRUE(is_number) << "stored by index, as decimal text";
     },
     APPLY_REOPEN},
    {"MicrophoneBackToSystemDefault",
     [](Config& c) {
         const auto devices = input_devices();
         c.mic_device = devices.empty() ? QString() : QString::number(devices.front().first);
     },
     [](SettingsWindow& w, TestHost&) {
         ASSERT_EQ(test::Controls(w).mic_box->currentIndex(), 1) << "the stored device is shown";
         test::Controls(w).mic_box->setCurrentIndex(0);
     },
     [](const Config& c) { EXPECT_FALSE(c.mic_device.has_value()); }, APPLY_REOPEN},
    {"Gain",
     {},
     [](SettingsWindow& w, TestHost&) { control<QSlider>(&w, q("Усиление тихого микрофона"))->setValue(35); },
     [](const Config& c) { EXPECT_DOUBLE_EQ(c.mic_gain, 3.5); },
     SAVE_ONLY},
    {"MicrophoneAlwaysOn",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Держать микрофон включённым"); },
     [](const Config& c) { EXPECT_TRUE(c.mic_always_on); },
     APPLY_REOPEN},
    {"Preroll",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Захватывать начало фразы"); },
     [](const Config& c) { EXPECT_FALSE(c.preroll); },
     APPLY_REOPEN},
    {"Ducking",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Приглушать музыку при записи"); },
     [](const Config& c) { EXPECT_FALSE(c.duck_playback); },
     SAVE_ONLY},
    {"SoundEffects",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Звуковые сигналы"); },
     [](const Config& c) { EXPECT_FALSE(c.sound_effects); },
     SAVE_ONLY},
    {"Model",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).model_box->setCurrentIndex(2); },
     [](const Config& c) { EXPECT_EQ(c.model, q("medium")); },
     APPLY},
    {"Device",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).device_box->setCurrentIndex(1); },
     [](const Config& c) { EXPECT_EQ(c.device, q("cuda")); },
     APPLY},
    {"Language",
     {},
     [](SettingsWindow& w, TestHost&) { test::Controls(w).language_box->setCurrentIndex(1); },
     [](const Config& c) { EXPECT_EQ(c.language, q("en")); },
     SAVE_ONLY},
    {"UnloadOffStopsTheTimerThenLoads",
     {},
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Освобождать память между диктовками"); },
     [](const Config& c) { EXPECT_FALSE(c.unload_when_idle); },
     {QStringLiteral("stop_idle_timer"), QStringLiteral("reload_engine")}},
    {"UnloadOnArmsTheTimerOnly",
     [](Config& c) { c.unload_when_idle = false; },
     [](SettingsWindow& w, TestHost&) { click_switch(w, "Освобождать память между диктовками"); },
     [](const Config& c) { EXPECT_TRUE(c.unload_when_idle); },
     {QStringLiteral("restart_idle_timer")}},
    {"ReplacementTypedIntoTheEmptyRow",
     [](Config& c) {
         c.replacements = {{q("джейсон"), q("JSON")}};
     },
     [](SettingsWindow& w, TestHost&) {
         QTableWidget* table = test::Controls(w).replacements_table;
         ASSERT_EQ(table->rowCount(), 2) << "the stored pair and an empty row";
         table->item(1, 0)->setText(q("  Сей   куил "));
     },
     [](const Config& c) {
         EXPECT_EQ(c.replacements, (std::vector<Replacement>{{q("джейсон"), q("JSON")}, {q("Сей   куил"), QString()}}));
     },
     SAVE_ONLY},
    {"ReplacementWrittenSideTrimmed",
     [](Config& c) {
         c.replacements = {{q("джейсон"), q("json")}};
     },
     [](SettingsWindow& w, TestHost&) { test::Controls(w).replacements_table->item(0, 1)->setText(q(" JSON ")); },
     [](const Config& c) {
         EXPECT_EQ(c.replacements, (std::vector<Replacement>{{q("джейсон"), q("JSON")}}));
     },
     SAVE_ONLY},
    {"ReplacementWithABlankHeardSideRefused",
     [](Config& c) {
         c.replacements = {{q("джейсон"), q("JSON")}, {q("сейкуил"), q("Sayquill")}};
     },
     [](SettingsWindow& w, TestHost&) { test::Controls(w).replacements_table->item(0, 0)->setText(q(" \t ")); },
     [](const Config& c) {
         EXPECT_EQ(c.replacements, (std::vector<Replacement>{{q("сейкуил"), q("Sayquill")}}));
     },
     SAVE_ONLY},
    {"ReplacementRemoved",
     [](Config& c) {
         c.replacements = {{q("джейсон"), q("JSON")}, {q("сейкуил"), q("Sayquill")}};
     },
     [](SettingsWindow& w, TestHost&) {
         test::Controls(w).replacements_table->setCurrentCell(0, 1);
         QTest::mouseClick(test::Controls(w).remove_replacement, Qt::LeftButton);
     },
     [](const Config& c) {
         EXPECT_EQ(c.replacements, (std::vector<Replacement>{{q("сейкуил"), q("Sayquill")}}));
     },
     SAVE_ONLY},
};

INSTANTIATE_TEST_SUITE_P(Pages, SettingsControl, testing::ValuesIn(CONTROL_CASES),
                         [](const testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsPage, KeyNeverReachesTheFileAndTheFieldIsMasked) {
    build();
    reset();
    QTest::keyClicks(ui().key_edit, q(" sk-secret-value "));
    QTest::keyClick(ui().key_edit, Qt::Key_Return);
    EXPECT_EQ(host->record.llm_api_key, q("sk-secret-value"));
    EXPECT_EQ(ui().key_edit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(ui().key_edit->displayText().contains(q("secret")));
    QFile saved(file());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_FALSE(saved.readAll().contains("sk-secret"));
}

TEST_F(SettingsPage, StartWithSessionWritesTheEntryAndReportsAFailure) {
    build();
    reset();
    click_switch(*window, "Запускать вместе с системой");
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("xdg/autostart/sayquill.desktop"))));
    EXPECT_TRUE(host->notices.isEmpty());
    click_switch(*window, "Запускать вместе с системой");
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("xdg/autostart/sayquill.desktop"))));

    // The entry's folder cannot be made: a file stands where it would go.
    const ScopedEnv blocked("XDG_CONFIG_HOME", file().toStdString());
    reset();
    click_switch(*window, "Запускать вместе с системой");
    ASSERT_EQ(host->notices.size(), 1);
    EXPECT_TRUE(host->notices[0].startsWith(q("Не удалось изменить автозапуск: "))) << host->notices[0].toStdString();
    EXPECT_EQ(host->calls, APPLY) << "applied after a failure as well";
    EXPECT_TRUE(stored().autostart) << "the flag stays as switched";
}

TEST_F(SettingsPage, FailedSaveKeepsTheChangeAndBecomesOneReport) {
    build();
    // From now on the file's folder is a regular file.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QFile make(blocker);
    ASSERT_TRUE(make.open(QIODevice::WriteOnly));
    make.close();
    host->record.path = blocker + QStringLiteral("/config.json");

    // Through a click the error becomes one report at the handler, not an unwinding through Qt, and the window
    // goes on: a second control's failure is reported as well.
    std::vector<std::string> reports;
    platform::set_crash_sink([&reports](const std::string& report) { reports.push_back(report); });
    click_switch(*window, "Звуковые сигналы");
    click_switch(*window, "Приглушать музыку при записи");
    platform::set_crash_sink({});
    ASSERT_EQ(reports.size(), 2U);
    for (const std::string& report : reports) {
        EXPECT_NE(report.find("ConfigError: cannot save the settings to "), std::string::npos) << report;
    }
    EXPECT_FALSE(host->record.sound_effects) << "the change stays in the live record";
    EXPECT_FALSE(host->record.duck_playback) << "the change stays in the live record";
    host->record.path = file();
    click_switch(*window, "Звуковые сигналы");
    EXPECT_TRUE(stored().sound_effects);
}

// ---- Clash warning -----------------------------------------------------------------------------------------------

struct ClashCase {
    const char* name;
    std::function<void(Config&)> prepare;
    std::function<void(SettingsWindow&, TestHost&)> act;
    const char* warning;
};
void PrintTo(const ClashCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsClash : public SettingsPage, public testing::WithParamInterface<ClashCase> {};

TEST_P(SettingsClash, NamesEveryPairByTitle) {
    const ClashCase& c = GetParam();
    build(c.prepare);
    c.act(*window, *host);
    EXPECT_EQ(ui().conflict_label->text(), q(c.warning));
    EXPECT_EQ(ui().conflict_label->objectName(), q("statusBad"));
}

const char* const TWO_ACTIONS =
    "Одна кнопка назначена дважды: «Диктовка» и «Отправить». Сработает только первое действие.";

INSTANTIATE_TEST_SUITE_P(
    Buttons, SettingsClash,
    testing::Values(
        ClashCase{"None", {}, [](SettingsWindow&, TestHost&) {}, ""},
        ClashCase{"TwoActions",
                  {},
                  [](SettingsWindow& w, TestHost& h) { record(h, test::Controls(w).shortcut_buttons[1], mouse("x2")); },
                  TWO_ACTIONS},
        ClashCase{"ThreeActions",
                  {},
                  [](SettingsWindow& w, TestHost& h) {
                      record(h, test::Controls(w).shortcut_buttons[1], mouse("x2"));
                      record(h, test::Controls(w).shortcut_buttons[2], mouse("x2"));
                  },
                  "Одна кнопка назначена дважды: «Диктовка» и «Отправить», «Диктовка» и «Отменить запись». "
                  "Сработает только первое действие."},
        ClashCase{"StoredClashShownAtOnce", [](Config& c) { c.shortcuts[1].second = Shortcut::mouse(q("x2")); },
                  [](SettingsWindow&, TestHost&) {}, TWO_ACTIONS},
        ClashCase{"ClearingOneOfThePair", [](Config& c) { c.shortcuts[1].second = Shortcut::mouse(q("x2")); },
                  [](SettingsWindow& w, TestHost&) {
                      QTest::mouseClick(test::Controls(w).shortcut_buttons[0]->clear_button, Qt::LeftButton);
                  },
                  ""},
        ClashCase{"AllFourCleared",
                  {},
                  [](SettingsWindow& w, TestHost&) {
                      for (ShortcutButton* button : test::Controls(w).shortcut_buttons) {
                          QTest::mouseClick(button->clear_button, Qt::LeftButton);
                      }
                  },
                  ""},
        ClashCase{"EditOnTheDictateButton",
                  {},
                  [](SettingsWindow& w, TestHost& h) {
                      record(h, control<ShortcutButton>(&w, q("Правка голосом")), mouse("x2"));
                  },
                  "Одна кнопка назначена дважды: «Диктовка» и «Правка голосом». Сработает только первое действие."},
        ClashCase{"ModeShortcutTakesNoPart",
                  {},
                  [](SettingsWindow& w, TestHost& h) { record(h, mode_button(w), mouse("x2")); },
                  ""}),
    [](const testing::TestParamInfo<ClashCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsPage, TheEditRowSaysWhatToDoAndHasNoShortcutAtFirst) {
    build();
    auto* button = control<ShortcutButton>(window.get(), q("Правка голосом"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->shortcut.assigned());
    EXPECT_TRUE(button->clear_button->isHidden());
    const auto* row = qobject_cast<Row*>(button->parentWidget());
    ASSERT_NE(row, nullptr);
    QStringList texts;
    for (const QLabel* label : row->findChildren<QLabel*>()) {
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains(q("Выделите текст, нажмите, скажите, что с ним сделать")))
        << texts.join(q("|")).toStdString();
}

// ---- Modes page --------------------------------------------------------------------------------------------------

// Answers the next modal text dialog with `text`, or cancels it when `text` is null.
void answer_dialog(const char* text) {
    auto* poll = new QTimer;
    poll->setInterval(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, text] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        EXPECT_EQ(dialog->windowTitle(), q("Новый режим"));
        EXPECT_EQ(dialog->labelText(), q("Название режима:"));
        EXPECT_EQ(dialog->textValue(), QString());
        if (text == nullptr) {
            dialog->reject();
        } else {
            dialog->setTextValue(q(text));
            dialog->accept();
        }
    });
    poll->start();
}

QPushButton* push_button(SettingsWindow& window, const char* text) {
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->text() == q(text)) {
            return button;
        }
    }
    ADD_FAILURE() << "no button " << text;
    return nullptr;
}

QStringList list_rows(const QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) {
        rows << list->item(i)->text();
    }
    return rows;
}

void three_modes(Config& c) {
    c.modes = {Mode{}, Mode{}, Mode{}};
    c.modes[0].name = q("Первый");
    c.modes[1].name = q("Второй");
    c.modes[2].name = q("Третий");
    c.modes[1].instruction = q("Сделай короче.");
    c.active_mode = 1;
}

TEST_F(SettingsPage, SelectingAModeFillsTheEditorWithoutWriting) {
    build(three_modes);
    EXPECT_EQ(ui().modes_list->currentRow(), 1);
    EXPECT_EQ(ui().mode_name->text(), q("Второй"));
    EXPECT_EQ(ui().mode_instruction->toPlainText(), q("Сделай короче."));
    reset();
    ui().modes_list->setCurrentRow(2);
    EXPECT_EQ(ui().mode_name->text(), q("Третий"));
    EXPECT_EQ(ui().mode_instruction->toPlainText(), QString());
    EXPECT_EQ(saves->take(), 1) << "the fills write nothing; only the selection's apply_config does";
    EXPECT_EQ(host->calls, APPLY);
    EXPECT_EQ(stored().active_mode, 2);
    EXPECT_EQ(stored().modes[1].instruction, q("Сделай короче."));
}

TEST_F(SettingsPage, EachModeShowsItsProgramsAndTheFieldKeepsWhatIsTyped) {
    build([](Config& c) {
        c.modes[0].apps = {q("telegram.exe"), q("XTerm")};
        c.active_mode = 0;
    });
    EXPECT_EQ(ui().mode_apps->text(), q("telegram.exe, XTerm"));
    ui().modes_list->setCurrentRow(1);
    EXPECT_EQ(ui().mode_apps->text(), QString());
    QTest::keyClicks(ui().mode_apps, q(" Zenity, ,gedit ,"));
    EXPECT_EQ(ui().mode_apps->text(), q(" Zenity, ,gedit ,")) << "not rewritten while typing";
    EXPECT_EQ(host->record.modes[1].apps, (QStringList{q("Zenity"), q("gedit")})) << "trimmed, blanks dropped";
    ui().modes_list->setCurrentRow(0);
    EXPECT_EQ(ui().mode_apps->text(), q("telegram.exe, XTerm"));
    EXPECT_EQ(stored().modes[0].apps, (QStringList{q("telegram.exe"), q("XTerm")}));
    EXPECT_EQ(stored().modes[1].apps, (QStringList{q("Zenity"), q("gedit")}));
}

TEST_F(SettingsPage, RecentProgramsAreOfferedAndAPickedOneJoinsTheSelectedModeOnce) {
    build();
    EXPECT_FALSE(ui().recent_programs->text().contains(q("<a "))) << "nothing to pick before any dictation";
    EXPECT_FALSE(ui().recent_programs->text().isEmpty()) << "says where the names will come from";
    host->programs = {q("XTerm"), q("Zenity"), q("<b>odd</b>")};
    window->show_recent_programs();
    const QString hint = ui().recent_programs->text();
    EXPECT_TRUE(hint.startsWith(q("Недавние окна: "))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(q("&lt;b&gt;odd&lt;/b&gt;"))) << "a name is never markup: " << hint.toStdString();

    ui().modes_list->setCurrentRow(1);
    QTest::keyClicks(ui().mode_apps, q("gedit"));
    reset();
    emit ui().recent_programs->linkActivated(q("1"));
    EXPECT_EQ(host->record.modes[1].apps, (QStringList{q("gedit"), q("Zenity")}));
    EXPECT_EQ(ui().mode_apps->text(), q("gedit, Zenity"));
    EXPECT_EQ(stored().modes[1].apps, (QStringList{q("gedit"), q("Zenity")}));
    EXPECT_EQ(saves->take(), 1);
    emit ui().recent_programs->linkActivated(q("1"));
    emit ui().recent_programs->linkActivated(q("7"));
    emit ui().recent_programs->linkActivated(q("x"));
    EXPECT_EQ(host->record.modes[1].apps, (QStringList{q("gedit"), q("Zenity")})) << "listed once, strangers ignored";
    EXPECT_EQ(saves->take(), 0);
    EXPECT_TRUE(host->record.modes[0].apps.isEmpty()) << "only the selected mode";
}

TEST_F(SettingsPage, RenameToEmptyIsStoredAndShown) {
    build();
    ui().mode_name->selectAll();
    QTest::keyClick(ui().mode_name, Qt::Key_Backspace);
    EXPECT_EQ(host->record.modes[0].name, QString());
    EXPECT_EQ(stored().modes[0].name, QString());
    EXPECT_EQ(ui().modes_list->item(0)->text(), QString());
}

TEST_F(SettingsPage, AddedModeIsTrimmedSelectedActiveAndTakesTheGeneralLanguage) {
    build([](Config& c) { c.language = q("en"); });
    reset();
    answer_dialog("  Письмо  ");
    QTest::mouseClick(push_button(*window, "Добавить режим"), Qt::LeftButton);
    ASSERT_EQ(host->record.modes.size(), 3U);
    const Mode& added = host->record.modes[2];
    EXPECT_EQ(added.name, q("Письмо"));
    EXPECT_EQ(added.language, q("en"));
    EXPECT_EQ(added.instruction, QString());
    EXPECT_FALSE(added.shortcut.assigned());
    EXPECT_EQ(host->record.active_mode, 2);
    EXPECT_EQ(ui().modes_list->currentRow(), 2);
    EXPECT_EQ(ui().mode_name->text(), q("Письмо"));
    EXPECT_EQ(ui().mode_language->currentText(), q("English"));
    EXPECT_EQ(host->calls, APPLY);
    EXPECT_EQ(saves->take(), 2) << "the save, then the selection's apply_config";
    EXPECT_EQ(stored().modes.size(), 3U);
}

TEST_F(SettingsPage, AddCancelledOrBlankChangesNothing) {
    build();
    for (const char* answer : {static_cast<const char*>(nullptr), "   "}) {
        reset();
        answer_dialog(answer);
        QTest::mouseClick(push_button(*window, "Добавить режим"), Qt::LeftButton);
        EXPECT_EQ(host->record.modes.size(), 2U);
        EXPECT_EQ(ui().modes_list->count(), 2);
        EXPECT_EQ(saves->take(), 0);
        EXPECT_TRUE(host->calls.isEmpty());
    }
}

TEST_F(SettingsPage, RemovingTheSelectedSecondOfThreeSelectsTheFirst) {
    build(three_modes);
    reset();
    QTest::mouseClick(push_button(*window, "Удалить"), Qt::LeftButton);
    EXPECT_EQ(list_rows(ui().modes_list), (QStringList{q("Первый"), q("Третий")}));
    EXPECT_EQ(ui().modes_list->currentRow(), 0);
    EXPECT_EQ(ui().mode_name->text(), q("Первый"));
    EXPECT_EQ(host->record.active_mode, 0);
    EXPECT_EQ(stored().modes.size(), 2U);
    EXPECT_EQ(host->calls, APPLY);
    EXPECT_TRUE(host->notices.isEmpty());
}

TEST_F(SettingsPage, RemovingTheLastModeIsRefusedWithANotice) {
    build([](Config& c) { c.modes.resize(1); });
    reset();
    QTest::mouseClick(push_button(*window, "Удалить"), Qt::LeftButton);
    EXPECT_EQ(host->notices, QStringList{q("Последний режим удалить нельзя")});
    EXPECT_EQ(host->record.modes.size(), 1U);
    EXPECT_EQ(saves->take(), 0);
    EXPECT_TRUE(host->calls.isEmpty());
}

TEST_F(SettingsPage, ValuesOutsideTheListsShowTheFirstItemAndStayStored) {
    build([](Config& c) {
        c.modes[0].language = q("de");
        c.llm_provider = q("mistral");
        c.model = q("tiny");
        c.device = q("tpu");
        c.language = q("fr");
        c.mic_device = q("9999");
    });
    EXPECT_EQ(ui().mode_language->currentText(), q("Русский"));
    EXPECT_EQ(ui().provider_box->currentText(), q("Claude (Anthropic)"));
    EXPECT_EQ(ui().model_box->currentData().toString(), q("small"));
    EXPECT_EQ(ui().device_box->currentText(), q("Автоматически"));
    EXPECT_EQ(ui().language_box->currentText(), q("Русский"));
    EXPECT_EQ(ui().mic_box->currentText(), q("Системный по умолчанию"));
    const Config file_now = stored();
    EXPECT_EQ(file_now.modes[0].language, q("de"));
    EXPECT_EQ(file_now.llm_provider, q("mistral"));
    EXPECT_EQ(file_now.model, q("tiny"));
    EXPECT_EQ(file_now.device, q("tpu"));
    EXPECT_EQ(file_now.language, q("fr"));
    EXPECT_EQ(file_now.mic_device, q("9999"));
}

TEST_F(SettingsPage, ActiveModeBeyondTheLastSelectsAndStoresTheLast) {
    build([](Config& c) { c.active_mode = 7; });
    EXPECT_EQ(ui().modes_list->currentRow(), 1);
    EXPECT_EQ(stored().active_mode, 1);
}

TEST_F(SettingsPage, NegativeActiveModeSelectsNothingAndEditsNothing) {
    build([](Config& c) { c.active_mode = -1; });
    EXPECT_EQ(ui().modes_list->currentRow(), -1);
    EXPECT_TRUE(host->calls.isEmpty());
    EXPECT_EQ(saves->take(), 0);
    QTest::keyClicks(ui().mode_name, q("x"));
    QTest::keyClicks(ui().mode_instruction, q("y"));
    ui().mode_language->setCurrentIndex(1);
    QTest::mouseClick(push_button(*window, "Удалить"), Qt::LeftButton);
    EXPECT_EQ(host->record.modes, DEFAULT_MODES);
    EXPECT_EQ(saves->take(), 0);
}

TEST_F(SettingsPage, CaptureArmedOnAReplacedModeButtonAssignsNothing) {
    build();
    QTest::mouseClick(mode_button(*window)->button, Qt::LeftButton);
    ui().modes_list->setCurrentRow(1);
    reset();
    ASSERT_TRUE(host->capture.fire(mouse("middle")));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_FALSE(host->record.modes[0].shortcut.assigned());
    EXPECT_FALSE(host->record.modes[1].shortcut.assigned());
    const auto buttons = ui().mode_shortcut_holder->findChildren<ShortcutButton*>();
    ASSERT_EQ(buttons.size(), 1) << "the replaced button is gone";
    EXPECT_EQ(buttons[0]->button->text(), q("Не назначено"));
    EXPECT_TRUE(host->calls.isEmpty());
}

// ---- Sound and recognition pages ---------------------------------------------------------------------------------

struct GainCase {
    const char* name;
    double stored;
    int slider;
};
void PrintTo(const GainCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsGain : public SettingsPage, public testing::WithParamInterface<GainCase> {};

TEST_P(SettingsGain, ShowsTheTruncatedClampedValueAndKeepsTheStoredOne) {
    const GainCase& c = GetParam();
    build([&c](Config& cfg) { cfg.mic_gain = c.stored; });
    auto* slider = control<QSlider>(window.get(), q("Усиление тихого микрофона"));
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->value(), c.slider);
    EXPECT_EQ(host->record.mic_gain, c.stored);
    EXPECT_EQ(stored().mic_gain, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Stored, SettingsGain,
                         testing::Values(GainCase{"Four", 4.0, 40}, GainCase{"ThreePointFiftyFive", 3.55, 35},
                                         GainCase{"BelowTheRange", 0.5, 10}, GainCase{"AboveTheRange", 9.0, 80},
                                         GainCase{"Huge", 1e300, 80}, GainCase{"Negative", -3.0, 10}),
                         [](const testing::TestParamInfo<GainCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsPage, GainSliderEndsStoreOneAndEight) {
    build();
    auto* slider = control<QSlider>(window.get(), q("Усиление тихого микрофона"));
    slider->setValue(slider->minimum());
    EXPECT_DOUBLE_EQ(stored().mic_gain, 1.0);
    slider->setValue(slider->maximum());
    EXPECT_DOUBLE_EQ(stored().mic_gain, 8.0);
}

// Parakeet takes neither a language nor a prompt: the window says so beside both controls while it is chosen.
TEST_F(SettingsPage, ParakeetNotesFollowTheChosenModel) {
    for (const bool starts_with_parakeet : {false, true}) {
        SCOPED_TRACE(starts_with_parakeet ? "stored parakeet-v3" : "stored small");
        build([&](Config& c) { c.model = starts_with_parakeet ? q("parakeet-v3") : q("small"); });
        ASSERT_NE(ui().language_note, nullptr);
        ASSERT_NE(ui().vocabulary_note, nullptr);
        EXPECT_EQ(ui().language_note->isHidden(), !starts_with_parakeet);
        EXPECT_EQ(ui().vocabulary_note->isHidden(), !starts_with_parakeet);
        ui().model_box->setCurrentIndex(ui().model_box->findData(q("parakeet-v3")));
        EXPECT_EQ(stored().model, q("parakeet-v3"));
        EXPECT_FALSE(ui().language_note->isHidden());
        EXPECT_FALSE(ui().vocabulary_note->isHidden());
        EXPECT_TRUE(ui().language_note->text().contains(q("определяет язык сама")));
        EXPECT_TRUE(ui().vocabulary_note->text().contains(q("словарь работает только с моделями Whisper")));
        ui().model_box->setCurrentIndex(ui().model_box->findData(q("base")));
        EXPECT_TRUE(ui().language_note->isHidden());
        EXPECT_TRUE(ui().vocabulary_note->isHidden());
    }
}

// The replacements table always offers an empty row for the next pair; a row with only "Пишется" is refused, and
// the note names it until it is mended.
TEST_F(SettingsPage, ReplacementsTableKeepsAnEmptyRowAndNamesRefusedRows) {
    build([](Config& c) { c.replacements = {{q("джейсон"), q("JSON")}}; });
    QTableWidget* table = ui().replacements_table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), q("Слышится"));
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), q("Пишется"));
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), q("джейсон"));
    EXPECT_EQ(table->item(0, 1)->text(), q("JSON"));
    EXPECT_TRUE(ui().replacements_note->isHidden());
    const std::vector<Replacement> first{{q("джейсон"), q("JSON")}};

    table->item(1, 1)->setText(q("Sayquill"));
    EXPECT_EQ(table->rowCount(), 3) << "a new empty row below the one typed into";
    EXPECT_FALSE(ui().replacements_note->isHidden());
    EXPECT_EQ(ui().replacements_note->text(), q("Пустое «Слышится» - замена не сохранена (строка 2)"));
    EXPECT_EQ(stored().replacements, first);
    table->item(2, 1)->setText(q("PortAudio"));
    EXPECT_EQ(ui().replacements_note->text(), q("Пустое «Слышится» - замена не сохранена (строки 2, 3)"));

    table->item(1, 0)->setText(q("сейкуил"));
    table->item(2, 1)->setText(QString());
    EXPECT_TRUE(ui().replacements_note->isHidden());
    const std::vector<Replacement> both{{q("джейсон"), q("JSON")}, {q("сейкуил"), q("Sayquill")}};
    EXPECT_EQ(stored().replacements, both);
    EXPECT_EQ(host->record.replacements, both);
    EXPECT_EQ(table->rowCount(), 4) << "rows stay as typed; the last one is empty";

    // Emptied on both sides, a row is skipped like a blank line of the vocabulary.
    table->item(0, 0)->setText(QString());
    table->item(0, 1)->setText(QString());
    EXPECT_TRUE(ui().replacements_note->isHidden());
    EXPECT_EQ(stored().replacements, (std::vector<Replacement>{{q("сейкуил"), q("Sayquill")}}));

    // The empty last row is the place for the next pair: removing it does nothing.
    table->setCurrentCell(table->rowCount() - 1, 0);
    reset();
    QTest::mouseClick(ui().remove_replacement, Qt::LeftButton);
    EXPECT_EQ(table->rowCount(), 4);
    EXPECT_EQ(saves->take(), 0);
}

TEST_F(SettingsPage, RecognitionPageLabels) {
    build([](Config& c) { c.idle_minutes = 2.9; });
    QStringList models;
    for (int i = 0; i < ui().model_box->count(); ++i) {
        models << ui().model_box->itemText(i);
    }
    EXPECT_EQ(models, (QStringList{q("base (0.15 ГБ)"), q("small (0.5 ГБ)"), q("medium (1.5 ГБ)"),
                                   q("large-v3 (2.9 ГБ)"), q("parakeet-v3 (0.7 ГБ, быстрая, 25 языков)")}));
    EXPECT_EQ(ui().device_box->itemText(1),
              whisper::cuda_available() ? q("Видеокарта NVIDIA") : q("Видеокарта NVIDIA - не найдена"));
    EXPECT_EQ(ui().device_box->itemData(1).toString(), q("cuda"));
    bool found = false;
    for (auto* label : window->findChildren<QLabel*>(QStringLiteral("rowSubtitle"))) {
        found = found || label->text().startsWith(q("Модель выгружается через 2 мин без работы"));
    }
    EXPECT_TRUE(found) << "the unload subtitle shows whole minutes";
    EXPECT_LE(ui().mic_box->maximumWidth(), 320);
    EXPECT_EQ(ui().mic_box->itemText(0), q("Системный по умолчанию"));
    EXPECT_FALSE(ui().mic_box->itemData(0).isValid());
}

// ---- Status lines ------------------------------------------------------------------------------------------------

using engine::EngineState;
using engine::EngineStatus;
using engine::SpaceShortage;

struct StatusCase {
    const char* name;
    EngineStatus status;
    bool unload_when_idle;
    const char* object_name;
    const char* text;
    QColor colour; // what the style sheet gives that name
};
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsStatus : public SettingsPage, public testing::WithParamInterface<StatusCase> {};

TEST_P(SettingsStatus, FollowTheEngineAndTakeTheirStyle) {
    const StatusCase& c = GetParam();
    build();
    window->show();
    host->record.unload_when_idle = c.unload_when_idle;
    host->status = c.status;
    window->refresh_status();
    for (QLabel* label : {ui().status_label, ui().model_status}) {
        EXPECT_EQ(label->objectName(), q(c.object_name));
        EXPECT_EQ(label->text(), q(c.text));
        EXPECT_EQ(label->palette().color(QPalette::WindowText), c.colour) << "the new name's rule is applied";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SettingsStatus,
    testing::Values(
        StatusCase{"Ready",
                   {EngineState::Ready, 0, 0, {}, q("small"), q("CPU"), false, {}, {}},
                   false,
                   "statusOk",
                   "Модель small готова (CPU)",
                   QColor(0x4c, 0xc3, 0x8a)},
        StatusCase{"Loading",
                   {EngineState::Loading, 0, 0, {}, q("small"), {}, false, {}, {}},
                   false,
                   "statusBusy",
                   "Загружается модель small",
                   QColor(0xe0, 0xb3, 0x4a)},
        StatusCase{"Downloading",
                   {EngineState::Loading, 199, 200, {}, q("small"), {}, false, {}, {}},
                   true,
                   "statusBusy",
                   "Загружается модель small — 99%",
                   QColor(0xe0, 0xb3, 0x4a)},
        StatusCase{"Failed",
                   {EngineState::Failed, 0, 0, q("HTTP 404"), q("small"), {}, false, {}, {}},
                   false,
                   "statusBad",
                   "Не удалось загрузить модель: HTTP 404",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"NoSpaceInMegabytes",
                   {EngineState::Failed,
                    0,
                    0,
                    q("the detail for the log"),
                    q("tiny"),
                    {},
                    false,
                    SpaceShortage{8038612, true},
                    {}},
                   false,
                   "statusBad",
                   "Недостаточно места для модели tiny: нужно 8 МБ",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"NoSpaceInGigabytes",
                   {EngineState::Failed,
                    0,
                    0,
                    q("the detail for the log"),
                    q("large-v3"),
                    {},
                    false,
                    SpaceShortage{3095033483, true},
                    {}},
                   false,
                   "statusBad",
                   "Недостаточно места для модели large-v3: нужно 2.9 ГБ",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"NoSpaceJustUnderAGigabyte",
                   {EngineState::Failed,
                    0,
                    0,
                    q("the detail for the log"),
                    q("small"),
                    {},
                    false,
                    SpaceShortage{(std::int64_t{1} << 30) - 1, true},
                    {}},
                   false,
                   "statusBad",
                   "Недостаточно места для модели small: нужно 1.0 ГБ",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"NoSpaceAtLeast",
                   {EngineState::Failed,
                    0,
                    0,
                    q("the detail for the log"),
                    q("tiny"),
                    {},
                    false,
                    SpaceShortage{8038612, false},
                    {}},
                   false,
                   "statusBad",
                   "Недостаточно места для модели tiny: нужно больше 7 МБ",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{
            "NoSpaceUnknownSize",
            {EngineState::Failed, 0, 0, q("the detail for the log"), q("tiny"), {}, false, SpaceShortage{0, false}, {}},
            false,
            "statusBad",
            "Недостаточно места для модели tiny",
            QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"FolderNotWritable",
                   {EngineState::Failed,
                    0,
                    0,
                    q("the detail for the log"),
                    q("tiny"),
                    {},
                    false,
                    std::nullopt,
                    q("/media/usb/models")},
                   false,
                   "statusBad",
                   "Папка моделей недоступна для записи: /media/usb/models",
                   QColor(0xff, 0x6b, 0x6b)},
        StatusCase{"IdleEmpty", {}, false, "rowSubtitle", "Модель не загружена", QColor(0x9a, 0xa1, 0xa9)},
        StatusCase{"IdleFirstDictation",
                   {},
                   true,
                   "rowSubtitle",
                   "Модель загрузится при первой диктовке",
                   QColor(0x9a, 0xa1, 0xa9)},
        StatusCase{"Unloaded",
                   {EngineState::Idle, 0, 0, {}, {}, {}, true, {}, {}},
                   true,
                   "rowSubtitle",
                   "Модель выгружена, память освобождена",
                   QColor(0x9a, 0xa1, 0xa9)}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsPage, BuildingShowsTheEngineStatus) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    host = std::make_unique<TestHost>(file());
    host->status = {EngineState::Loading, 0, 0, {}, q("small"), {}, false, {}, {}};
    window = std::make_unique<SettingsWindow>(*host);
    EXPECT_EQ(ui().status_label->text(), q("Загружается модель small"));
    EXPECT_EQ(ui().model_status->objectName(), q("statusBusy"));
}

// ---- Choice lists ------------------------------------------------------------------------------------------------

TEST(Choices, EveryCodeHasALabelInStoreOrder) {
    struct Case {
        const char* name;
        QStringList codes;
        QStringList labels;
        QStringList store_order;
    };
    const auto table = [](const auto& choices) {
        QStringList codes;
        QStringList labels;
        for (const auto& choice : choices) {
            codes << choice.code;
            labels << choice.label;
        }
        return std::pair(codes, labels);
    };
    const auto [models, model_labels] = table(MODEL_CHOICES);
    const auto [devices, device_labels] = table(DEVICE_CHOICES);
    const auto [languages, language_labels] = table(LANGUAGE_CHOICES);
    const std::vector<Case> cases = {
        {"models", models, model_labels, {q("base"), q("small"), q("medium"), q("large-v3"), q("parakeet-v3")}},
        {"devices", devices, device_labels, {q("auto"), q("cuda"), q("cpu")}},
        {"languages", languages, language_labels, {q("ru"), q("en"), q("auto")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.codes, c.store_order);
        for (const QString& label : c.labels) {
            EXPECT_FALSE(label.trimmed().isEmpty());
        }
    }
}

TEST_F(SettingsPage, ModeModelListOffersTheGeneralModelTheChoicesAndAHandWrittenName) {
    build([](Config& c) {
        c.modes[0].model = q("/models/ggml-custom.bin");
        c.modes[1].model = q("medium");
    });
    QComboBox* box = ui().mode_model;
    ASSERT_EQ(box->count(), static_cast<int>(MODEL_CHOICES.size()) + 2);
    EXPECT_EQ(box->itemData(0).toString(), QString()) << "first: the recognition page's model";
    EXPECT_EQ(box->itemText(1), q("base (0.15 ГБ)"));
    EXPECT_EQ(box->currentData().toString(), q("/models/ggml-custom.bin")) << "a hand-written name is shown as it is";
    ui().modes_list->setCurrentRow(1);
    EXPECT_EQ(box->count(), static_cast<int>(MODEL_CHOICES.size()) + 1) << "the other mode's name is gone";
    EXPECT_EQ(box->currentData().toString(), q("medium"));
    EXPECT_EQ(stored().modes[0].model, q("/models/ggml-custom.bin")) << "showing a mode writes nothing of it";
}

// ---- Words that name the system ----------------------------------------------------------------------------------

TEST(SystemWords, EachSystemInItsUsersWords) {
    const SystemWords windows = system_words(platform::SystemKind::Windows);
    EXPECT_EQ(windows.autostart_title, q("Запускать вместе с Windows"));
    EXPECT_EQ(windows.about_title.arg(q("1.0")), q("Sayquill 1.0 - диктовка для Windows."));
    const SystemWords on_linux = system_words(platform::SystemKind::Linux);
    EXPECT_EQ(on_linux.autostart_title, q("Запускать вместе с системой"));
    EXPECT_EQ(on_linux.about_title.arg(q("1.0")), q("Sayquill 1.0 - диктовка для Linux."));
    EXPECT_TRUE(windows.apps_example.contains(q(".exe")));
    EXPECT_FALSE(on_linux.apps_example.contains(q(".exe"))) << "X11 names a window by its class";
}

// ---- About page --------------------------------------------------------------------------------------------------

TEST_F(SettingsPage, AboutPageShowsVersionFolderAuthorAndOpensTheFolder) {
    build();
    const QString folder_text = QDir::toNativeSeparators(dir.filePath(QStringLiteral("appdata/Sayquill")));
    bool found_about = false;
    bool found_link = false;
    for (auto* label : ui().pages->widget(5)->findChildren<QLabel*>()) {
        if (label->text().startsWith(q("Sayquill 1.0.0 - диктовка для Linux.\n\n"))) {
            found_about = true;
            EXPECT_TRUE(label->text().endsWith(q("\n\nНастройки и журнал: ") + folder_text))
                << label->text().toStdString();
            EXPECT_TRUE(label->text().contains(
                q("Со своим сервером по локальному адресу (127.0.0.1, localhost) ничего не покидает компьютер.")))
                << label->text().toStdString();
        }
        if (label->text().contains(q("<a href="))) {
            found_link = true;
            EXPECT_EQ(label->textFormat(), Qt::RichText);
            EXPECT_TRUE(label->openExternalLinks());
            EXPECT_TRUE(label->text().contains(q("#6aa6ff")));
            EXPECT_TRUE(label->text().contains(q("<b>")));
        }
    }
    EXPECT_TRUE(found_about);
    EXPECT_TRUE(found_link);

    // The system's opener is a stand-in xdg-open that writes down the folder it was given.
    const QString bin = dir.filePath(QStringLiteral("bin"));
    const QString seen = dir.filePath(QStringLiteral("seen"));
    ASSERT_TRUE(QDir().mkpath(bin));
    {
        QFile opener(bin + QStringLiteral("/xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write(("#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.toUtf8() + "'\n").constData());
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8());
    QTest::mouseClick(push_button(*window, "Открыть папку с настройками"), Qt::LeftButton);
    qputenv("PATH", old_path);
    QFile opened(seen);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly)) << "xdg-open was not run";
    EXPECT_EQ(QString::fromUtf8(opened.readAll()), dir.filePath(QStringLiteral("appdata/Sayquill")));
}

// ---- The own server's fields ------------------------------------------------------------------------------------

// The key row's explanation, found by its title.
QString key_note(SettingsWindow& window) {
    for (Row* row : window.findChildren<Row*>()) {
        const auto* title = row->findChild<QLabel*>(QStringLiteral("rowTitle"), Qt::FindDirectChildrenOnly);
        if (title != nullptr && title->text() == q("Ключ API")) {
            return row->findChild<QLabel*>(QStringLiteral("rowSubtitle"))->text();
        }
    }
    ADD_FAILURE() << "no key row";
    return {};
}

TEST_F(SettingsPage, OwnServerFieldsShowOnlyWhileItIsTheProvider) {
    build();
    const auto shown = [this] {
        // Pages other than the current one are hidden as a whole.
        QTest::mouseClick(ui().sidebar_group->button(1), Qt::LeftButton);
        const bool address = ui().server_address->isVisibleTo(window.get());
        EXPECT_EQ(ui().server_model->isVisibleTo(window.get()), address);
        return address;
    };
    EXPECT_FALSE(shown());
    EXPECT_EQ(key_note(*window), q("Без ключа приложение работает как обычная диктовка"));
    ui().provider_box->setCurrentIndex(3);
    EXPECT_TRUE(shown());
    EXPECT_EQ(key_note(*window), q("Своему серверу - только если он его просит"));
    ui().provider_box->setCurrentIndex(1);
    EXPECT_FALSE(shown());
    EXPECT_EQ(key_note(*window), q("Без ключа приложение работает как обычная диктовка"));

    // A file that names the own server opens on its fields, filled from the file.
    window.reset();
    build([](Config& c) {
        c.llm_provider = q("local");
        c.llm_base_url = q("http://127.0.0.1:1234/v1");
        c.llm_model = q("phi3");
    });
    EXPECT_EQ(ui().provider_box->currentText(), q("Свой сервер (OpenAI-совместимый)"));
    EXPECT_TRUE(shown());
    EXPECT_EQ(ui().server_address->text(), q("http://127.0.0.1:1234/v1"));
    EXPECT_EQ(ui().server_model->text(), q("phi3"));
    EXPECT_EQ(ui().server_model->placeholderText(), q("Пусто - первая на сервере"));
}

TEST_F(SettingsPage, AddressThatIsNotHttpIsRefusedInTheField) {
    build([](Config& c) { c.llm_provider = q("local"); });
    reset();
    QLineEdit* field = ui().server_address;
    for (const char* refused : {"ftp://127.0.0.1/v1", "localhost:11434/v1", "  ", "http://"}) {
        SCOPED_TRACE(refused);
        field->setText(q(refused));
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(host->record.llm_base_url, q("http://127.0.0.1:11434/v1")) << "the record keeps the old address";
        EXPECT_EQ(saves->take(), 0);
        EXPECT_EQ(ui().key_status->text(), q("Адрес должен начинаться с http:// или https://"));
        EXPECT_EQ(ui().key_status->objectName(), q("statusBad"));
    }
    field->setText(q("http://localhost:8080/v1"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(stored().llm_base_url, q("http://localhost:8080/v1"));
    EXPECT_TRUE(ui().key_status->text().isEmpty()) << "the refusal goes with the address it was about";
    EXPECT_TRUE(host->calls.isEmpty());
}

struct ServerCheckCase {
    const char* name;
    /// The address typed, given the test server's base; it is not confirmed before the click.
    std::function<QString(const QString& base)> address;
    const char* model;
    QByteArray models;
    bool works;
    const char* message;
    int requests;
};
void PrintTo(const ServerCheckCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsServerCheck : public SettingsPage, public testing::WithParamInterface<ServerCheckCase> {};

TEST_P(SettingsServerCheck, StoresTheFieldsThenSaysWhetherTheServerHasTheModel) {
    const ServerCheckCase& c = GetParam();
    test::LocalServer server;
    server.answer(404, "{}");
    server.answer_path("/v1/models", 200, c.models);
    polish::Route route;
    route.timeout = std::chrono::seconds(10);
    build([](Config& config) { config.llm_provider = q("local"); }, route);
    window->show();
    const QString address = c.address(server.base());
    ui().server_address->setText(address);
    ui().server_model->setText(q(c.model));
    QTest::mouseClick(push_button(*window, "Проверить"), Qt::LeftButton);

    EXPECT_EQ(static_cast<int>(server.requests.size()), c.requests);
    EXPECT_EQ(ui().key_status->text(), q(c.message));
    EXPECT_EQ(ui().key_status->objectName(), c.works ? q("statusOk") : q("statusBad"));
    // The server names its models: they are shown as written, never as markup.
    EXPECT_EQ(ui().key_status->textFormat(), Qt::PlainText);
    EXPECT_EQ(host->record.llm_model, q(c.model).trimmed()) << "stored before the check";
    if (polish::is_server_address(address.trimmed())) {
        EXPECT_EQ(host->record.llm_base_url, address.trimmed()) << "stored before the check";
    } else {
        EXPECT_EQ(host->record.llm_base_url, q("http://127.0.0.1:11434/v1"));
    }
}

QString closed_port_address(const QString& /*base*/) {
    QTcpServer closed;
    EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(closed.serverPort());
}

const QByteArray SERVER_MODELS =
    R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model"},{"id":"<b>qwen</b>","object":"model"}]})";

INSTANTIATE_TEST_SUITE_P(
    OwnServer, SettingsServerCheck,
    testing::Values(
        ServerCheckCase{"ModelThere", [](const QString& base) { return base + q("/v1"); }, " llama3.2 ", SERVER_MODELS,
                        true, "Сервер отвечает, модель llama3.2 есть", 1},
        ServerCheckCase{"NamedInMarkup", [](const QString& base) { return base + q("/v1/"); }, "<b>qwen</b>",
                        SERVER_MODELS, true, "Сервер отвечает, модель <b>qwen</b> есть", 1},
        ServerCheckCase{"NoModelTakesTheFirst", [](const QString& base) { return q(" ") + base + q("/v1"); }, "",
                        SERVER_MODELS, true, "Сервер отвечает, модель llama3.2:latest есть", 1},
        ServerCheckCase{"ModelMissing", [](const QString& base) { return base + q("/v1"); }, "mistral", SERVER_MODELS,
                        false, "Модели mistral на сервере нет", 1},
        ServerCheckCase{"AddressWithoutV1", [](const QString& base) { return base; }, "mistral", SERVER_MODELS, false,
                        "Сервер не отвечает: по этому адресу нет списка моделей, обычно адрес кончается на /v1", 1},
        ServerCheckCase{"NotRunning", closed_port_address, "mistral", SERVER_MODELS, false,
                        "Сервер не отвечает: соединение отклонено", 0},
        ServerCheckCase{"AddressRefused", [](const QString& base) { return base.mid(4); }, "mistral", SERVER_MODELS,
                        false, "Адрес должен начинаться с http:// или https://", 0}),
    [](const testing::TestParamInfo<ServerCheckCase>& info) { return std::string(info.param.name); });

// ---- Key check against a local server ----------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    const char* typed;
    int status;
    bool works;
    const char* message;
    bool sends;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsKeyCheck : public SettingsPage, public testing::WithParamInterface<KeyCase> {};

QStringList qt_messages;
void keep_qt_message(QtMsgType /*type*/, const QMessageLogContext& /*context*/, const QString& message) {
    qt_messages << message;
}

TEST_P(SettingsKeyCheck, ShowsBusyWhileWaitingThenTheResultInItsStyle) {
    const KeyCase& c = GetParam();
    test::LocalServer server;
    server.answer(c.status,
                  QJsonDocument(QJsonObject{{QStringLiteral("content"),
                                             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                                    {QStringLiteral("text"), q("проверка связи")}}}}})
                      .toJson(QJsonDocument::Compact));
    polish::Route route = server.route();
    route.timeout = std::chrono::seconds(10);
    build({}, route);
    window->show();
    EXPECT_TRUE(ui().key_status->objectName().isEmpty()) << "no name before the first check";
    QString busy_text;
    QString busy_name;
    server.on_request = [&] {
        busy_text = ui().key_status->text();
        busy_name = ui().key_status->objectName();
    };
    ui().key_edit->setText(q(c.typed));
    qt_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_qt_message);
    QTest::mouseClick(push_button(*window, "Проверить"), Qt::LeftButton);
    qInstallMessageHandler(previous);

    EXPECT_EQ(host->record.llm_api_key, q(c.typed).trimmed()) << "stored before the check";
    ASSERT_EQ(server.requests.size(), c.sends ? 1 : 0);
    if (c.sends) {
        EXPECT_EQ(busy_text, q("Проверяю..."));
        EXPECT_EQ(busy_name, q("statusBusy"));
    }
    EXPECT_EQ(ui().key_status->text(), q(c.message));
    EXPECT_EQ(ui().key_status->objectName(), c.works ? q("statusOk") : q("statusBad"));
    const QString key = q(c.typed).trimmed();
    if (!key.isEmpty()) {
        EXPECT_FALSE(ui().key_status->text().contains(key));
        for (const QString& line : qt_messages + host->notices) {
            EXPECT_FALSE(line.contains(key)) << line.toStdString();
        }
    }
}

// The check waits in a nested event loop that takes clicks: a second click must not start a check inside the
// first, and the owner's dictation actions wait until it is over.
TEST_F(SettingsPage, KeyCheckDisablesItsButtonAndHoldsActionsWhileItRuns) {
    test::LocalServer server;
    server.answer(401, QByteArray("{}"));
    polish::Route route = server.route();
    route.timeout = std::chrono::seconds(10);
    build({}, route);
    window->show();
    QPushButton* check = push_button(*window, "Проверить");
    bool was_enabled = true;
    int holding = 0;
    server.on_request = [&] {
        was_enabled = check->isEnabled();
        holding = host->holding;
        QTest::mouseClick(check, Qt::LeftButton);
    };
    ui().key_edit->setText(q("sk-test-Zq7Xw9"));
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_FALSE(was_enabled) << "disabled while the check runs";
    EXPECT_EQ(holding, 1) << "the check runs with the owner's actions held";
    EXPECT_EQ(server.requests.size(), 1U) << "the click during the check started nothing";
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(host->holding, 0);
    EXPECT_EQ(ui().key_status->text(), q("Не сработало: ключ не принят"));
}

INSTANTIATE_TEST_SUITE_P(Provider, SettingsKeyCheck,
                         testing::Values(KeyCase{"Works", "  sk-test-Zq7Xw9  ", 200, true, "Ключ работает", true},
                                         KeyCase{"Refused", "sk-test-Zq7Xw9", 401, false,
                                                 "Не сработало: ключ не принят", true},
                                         KeyCase{"Empty", "   ", 200, false, "Ключ не введён", false}),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill
