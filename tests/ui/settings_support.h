// SPDX-License-Identifier: MIT
// The settings window's owner for tests: a real record with a file of its own that really saves, a capture that
// the test fires by hand, and a list of every call the window makes.
#pragma once

#include "config/config.h"
#include "config/keystore.h"
#include "speech/engine.h"
#include "ui/settings.h"
#include "ui/settings_host.h"
#include "ui/widgets.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace sayquill::test {

/// The child of `root` with the object name or role (ROLE_PROPERTY) `name`; a test failure and null without one.
template <class T> T* named(const QObject& root, const char* name) {
    const QString wanted = QString::fromLatin1(name);
    if (auto* found = root.findChild<T*>(wanted)) {
        return found;
    }
    for (auto* child : root.findChildren<T*>()) {
        if (child->property(ROLE_PROPERTY).toString() == wanted) {
            return child;
        }
    }
    ADD_FAILURE() << "the settings window has no " << name;
    return nullptr;
}

/// The settings window's controls, found by name as a user's tools would find them.
struct Controls {
    explicit Controls(const SettingsWindow& w)
        : pages(named<QStackedWidget>(w, "pages")), sidebar_group(named<QButtonGroup>(w, "sidebarItems")),
          status_label(named<QLabel>(w, "statusLine")), conflict_label(named<QLabel>(w, "conflicts")),
          modes_list(named<QListWidget>(w, "modesList")), mode_name(named<QLineEdit>(w, "modeName")),
          mode_instruction(named<QPlainTextEdit>(w, "modeInstruction")),
          mode_language(named<QComboBox>(w, "modeLanguage")), mode_model(named<QComboBox>(w, "modeModel")),
          mode_shortcut_holder(named<QWidget>(w, "modeShortcut")), provider_box(named<QComboBox>(w, "provider")),
          key_edit(named<QLineEdit>(w, "apiKey")), key_check(named<QPushButton>(w, "checkKey")),
          key_status(named<QLabel>(w, "keyStatus")), vocabulary_edit(named<QPlainTextEdit>(w, "vocabulary")),
          mic_box(named<QComboBox>(w, "microphone")), model_box(named<QComboBox>(w, "model")),
          device_box(named<QComboBox>(w, "device")), language_box(named<QComboBox>(w, "language")),
          language_note(named<QLabel>(w, "languageNote")), vocabulary_note(named<QLabel>(w, "vocabularyNote")),
          model_status(named<QLabel>(w, "modelStatus")), server_address(named<QLineEdit>(w, "serverAddress")),
          server_model(named<QLineEdit>(w, "serverModel")), replacements_table(named<QTableWidget>(w, "replacements")),
          replacements_note(named<QLabel>(w, "replacementsNote")),
          remove_replacement(named<QPushButton>(w, "removeReplacement")), mode_apps(named<QLineEdit>(w, "modeApps")),
          recent_programs(named<QLabel>(w, "recentPrograms")) {
        for (const ShortcutRowText& row : SHORTCUT_ROWS) {
            shortcut_buttons.push_back(named<ShortcutButton>(w, ("shortcut:" + row.action.toStdString()).c_str()));
        }
    }

    QStackedWidget* pages;
    QButtonGroup* sidebar_group;
    QLabel* status_label;
    QLabel* conflict_label;
    /// In the order of SHORTCUT_ROWS.
    std::vector<ShortcutButton*> shortcut_buttons;
    QListWidget* modes_list;
    QLineEdit* mode_name;
    QPlainTextEdit* mode_instruction;
    QComboBox* mode_language;
    QComboBox* mode_model;
    QWidget* mode_shortcut_holder;
    QComboBox* provider_box;
    QLineEdit* key_edit;
    QPushButton* key_check;
    QLabel* key_status;
    QPlainTextEdit* vocabulary_edit;
    QComboBox* mic_box;
    QComboBox* model_box;
    QComboBox* device_box;
    QComboBox* language_box;
    QLabel* language_note;
    QLabel* vocabulary_note;
    QLabel* model_status;
    /// The own server's fields, shown while it is the provider.
    QLineEdit* server_address;
    QLineEdit* server_model;
    QTableWidget* replacements_table;
    QLabel* replacements_note;
    QPushButton* remove_replacement;
    QLineEdit* mode_apps;
    /// The programs of the windows dictated into lately, each a link.
    QLabel* recent_programs;
};

/// Holds the key in memory: the owner's saves never reach a real credential store.
class MemoryKeyStore final : public KeyStore {
  public:
    std::optional<QString> read() override { return value; }
    bool write(const QString& key) override {
        value = key;
        return true;
    }
    QString value;
};

/// Stands in for the hotkey manager: keeps the armed callback until the test fires it.
class ManualCapture final : public ShortcutCapture {
  public:
    void capture(Callback callback) override { armed = std::move(callback); }
    /// Calls the armed callback once, as a hook thread would; false when nothing is armed.
    bool fire(const Shortcut& shortcut) {
        if (!armed) {
            return false;
        }
        Callback callback = std::move(armed);
        armed = nullptr;
        callback(shortcut);
        return true;
    }
    Callback armed;
};

/// Records every call as a word: "apply", "apply(reopen)", "reload_engine", "restart_idle_timer",
/// "stop_idle_timer"; notices separately. `apply_config` saves the record like `SayquillApp` does.
class TestHost final : public SettingsHost {
  public:
    explicit TestHost(const QString& settings_file) { record.path = settings_file; }

    Config& config() override { return record; }
    [[nodiscard]] engine::EngineStatus engine_status() const override { return status; }
    ShortcutCapture& shortcut_capture() override { return capture; }
    void apply_config(bool reopen_microphone) override {
        record.save(store);
        calls << (reopen_microphone ? QStringLiteral("apply(reopen)") : QStringLiteral("apply"));
    }
    void reload_engine() override { calls << QStringLiteral("reload_engine"); }
    void restart_idle_timer() override { calls << QStringLiteral("restart_idle_timer"); }
    void stop_idle_timer() override { calls << QStringLiteral("stop_idle_timer"); }
    void notify(const QString& message) override { notices << message; }
    void hold_actions_while(const std::function<void()>& wait) override {
        ++holding;
        wait();
        --holding;
    }
    [[nodiscard]] QStringList recent_programs() const override { return programs; }

    Config record;
    MemoryKeyStore store;
    ManualCapture capture;
    engine::EngineStatus status;
    QStringList calls;
    QStringList notices;
    /// What `recent_programs` answers.
    QStringList programs;
    /// Nested `hold_actions_while` calls under way.
    int holding = 0;
};

} // namespace sayquill::test
