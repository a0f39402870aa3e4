// SPDX-License-Identifier: MIT
// The settings window's owner for tests: a real record with a file of its own that really saves, a capture that
// the test fires by hand, and a list of every call the window makes.
#pragma once

#include "config/config.h"
#include "config/keystore.h"
#include "speech/engine.h"
#include "ui/settings_host.h"

#include <QString>
#include <QStringList>
#include <utility>

namespace sayquill::test {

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
/// "stop_idle_timer"; notices separately. `apply_config` saves the record like the controller does.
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

    Config record;
    MemoryKeyStore store;
    ManualCapture capture;
    engine::EngineStatus status;
    QStringList calls;
    QStringList notices;
    /// Nested `hold_actions_while` calls under way.
    int holding = 0;
};

} // namespace sayquill::test
