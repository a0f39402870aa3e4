// SPDX-License-Identifier: MIT
// The settings window: sidebar, page stack, engine status and the six pages whose controls edit the live record.
#pragma once

#include "platform/crash.h"
#include "platform/system_kind.h"
#include "polish/polish.h"
#include "shortcuts/shortcuts.h"

#include <QMainWindow>
#include <QString>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTableWidget;
class QVBoxLayout;

namespace sayquill {

struct Config;
struct Mode;
class SettingsHost;
class ShortcutButton;

/// The style sheet could not be read; no window is built.
class StyleError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The shell refused to open a folder.
class OpenFolderError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One row of the "Кнопки" page: the action, its title (also its name in the clash warning) and its subtitle.
struct ShortcutRowText {
    QString action;
    QString title;
    QString subtitle;
};

inline const std::array<ShortcutRowText, 5> SHORTCUT_ROWS{{
    {QStringLiteral("dictate"), QStringLiteral("Диктовка"),
     QStringLiteral("Начать запись, нажать ещё раз - вставить текст")},
    {QStringLiteral("submit"), QStringLiteral("Отправить"), QStringLiteral("Нажимает Enter в активном окне")},
    {QStringLiteral("cancel"), QStringLiteral("Отменить запись"),
     QStringLiteral("Стереть начатую запись, ничего не вставляя")},
    {QStringLiteral("enabled"), QStringLiteral("Включить / выключить"),
     QStringLiteral("Возвращает кнопкам их обычное поведение")},
    {QStringLiteral("edit"), QStringLiteral("Правка голосом"),
     QStringLiteral("Выделите текст, нажмите, скажите, что с ним сделать")},
}};

/// The command a desktop binds to run an action of SHORTCUT_ROWS in the running copy, e.g.
/// "sayquill --action dictate" (the on/off switch is "toggle" there); with `release`, the command of the
/// shortcut let go. The program is named as the search path finds it, else by its full path.
[[nodiscard]] QString desktop_command(const QString& action, bool release = false);

/// The texts that name the system, in its users' words; the Windows wording stays on Windows.
struct SystemWords {
    /// The start-up switch of the "Кнопки" page.
    QString autostart_title;
    /// The first line of the "О программе" page; %1 is the version.
    QString about_title;
    /// The placeholder of a mode's program field: names as this system gives them.
    QString apps_example;
};
[[nodiscard]] SystemWords system_words(platform::SystemKind system);

/// Sidebar texts and page headings, by page index.
inline const std::array<QString, 6> PAGE_TITLES{
    QStringLiteral("Кнопки"),          QStringLiteral("Режимы"),        QStringLiteral("Словарь"),
    QStringLiteral("Микрофон и звук"), QStringLiteral("Распознавание"), QStringLiteral("О программе"),
};

/// A page: a frameless scroll area whose inner widget resizes with it, and the inner vertical layout (margins 28,
/// 22, 28, 28; spacing 4) that already holds the heading ("pageTitle"). The caller owns the scroll area, adds its
/// content to the layout and ends it with a stretch. Thread: GUI.
std::pair<QScrollArea*, QVBoxLayout*> page(const QString& title);

/// `ui/style.qss` in the program's folder. Thread: any (after the application object exists).
QString style_sheet_path();
/// The text of the style sheet at `path` (UTF-8). Throws StyleError naming the file and the cause. Thread: any.
QString read_style_sheet(const QString& path);

/// The settings window. Every control writes its key of the owner's live record at once (through
/// `Config::change`, so a transcription's snapshot sees each value whole), then saves or asks the owner to apply,
/// as each handler says; filling a control writes nothing. Built once by the owner and kept; closing only hides
/// it. A handler's error (a failed save: ConfigError) becomes one crash report at its control; the change stays
/// in the live record.
///
/// Controls are found by object name: "pages", "sidebarItems" (the page buttons' group), "shortcut:{action}",
/// "modesList", "modeName", "modeInstruction", "modeLanguage", "modeModel", "modeShortcut" (holds the mode's
/// shortcut button), "modeApps", "provider", "apiKey", "checkKey", "vocabulary", "microphone", "model", "device",
/// "language", "replacements", "removeReplacement"; the labels whose object name is their style, by role
/// (ROLE_PROPERTY): "statusLine", "conflicts", "keyStatus", "vocabularyNote", "languageNote", "modelStatus",
/// "replacementsNote", "recentPrograms", "sessionLine", "commandsNote"; on a desktop that binds our commands instead
/// of our hooks seeing the keys (Wayland) "copyCommand:{action}" in place of the shortcut buttons. The own server's
/// fields, shown while it is the provider: "serverAddress", "serverModel". Thread: GUI, everything.
class SettingsWindow final : public QMainWindow {
    Q_OBJECT
  public:
    /// Builds the six pages, which lists the input devices, probes the GPU and, through the modes page's
    /// selection, calls `apply_config()` once (which saves and asks for the model); then `refresh_status()`.
    /// `route` is where the key check sends its probe. Throws StyleError when `ui/style.qss` cannot be read
    /// (nothing else happens then). The window starts hidden on page 0.
    explicit SettingsWindow(SettingsHost& app, polish::Route route = {}, QWidget* parent = nullptr);

    /// Shows the engine's state and detail on the sidebar's status line and on the recognition page: object name
    /// "statusOk" (ready), "statusBusy" (loading), "statusBad" (failed) or "rowSubtitle" (anything else), text the
    /// detail or "Модель не загружена" when it is empty. The owner calls it on every tray refresh.
    void refresh_status();
    /// Names the programs of the windows dictated into lately under the modes' program field ("recentPrograms"),
    /// each a link that adds it to the selected mode. The owner calls it when that list changes.
    void show_recent_programs();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Page builders: each is called once, by the constructor, and returns its page (the sidebar its panel).
    // Handlers: each writes its key of the live record, then saves or applies as noted.

    QWidget* _sidebar();
    QWidget* _buttons_page();
    /// Where the desktop's shortcuts run our commands (Wayland): per action the command, with a copy button.
    void _add_desktop_commands(QVBoxLayout* layout);
    /// The opt-in to hear the mouse's buttons from its devices, where the desktop hands none to programs.
    void _add_evdev_mouse_buttons(QVBoxLayout* layout);
    /// The action's global shortcut; then the clash check and `apply_config()`.
    void _set_shortcut(const QString& action, const Shortcut& shortcut);
    /// Fills the conflict line with the clashes of the global shortcuts (mode shortcuts take no part).
    void _check_conflicts();
    void _set_hold_to_talk(bool on);
    /// `evdev_mouse_buttons`; then `apply_config()`.
    void _set_evdev_mouse_buttons(bool on);
    /// `autostart`; then the session entry (a failure becomes a notice) and `apply_config()`, after a failure too.
    void _set_autostart(bool enabled);

    QWidget* _modes_page();
    /// Refills the mode list and selects min(`active_mode`, last); a negative index selects nothing.
    void _reload_modes();
    /// `active_mode`; fills the editor without writing, replaces the mode's shortcut button, `apply_config()`.
    /// An index outside the modes does nothing.
    void _select_mode(int index);
    // The selected mode's name, instruction, language (save) and shortcut (apply); nothing when no row is
    // selected.
    void _rename_mode(const QString& text);
    void _edit_instruction();
    void _edit_mode_language(int index);
    /// The selected mode's model: empty (the recognition page's) or a model name; then `apply_config()`.
    void _edit_mode_model(int index);
    /// Fills the mode's model list without writing: the general choice, the models, and `model` itself when it is
    /// none of them; `model` current.
    void _fill_mode_model(const QString& model);
    void _set_mode_shortcut(const Shortcut& shortcut);
    /// The selected mode's programs: the field's comma-separated names, trimmed, blanks dropped; save. The field
    /// keeps what was typed.
    void _edit_mode_apps(const QString& text);
    /// A recent program picked in the hint (its index there) joins the selected mode's programs; save.
    void _pick_recent_program(const QString& index);
    /// Asks for a name; a trimmed, non-blank one becomes a new mode in the general language, selected.
    void _add_mode();
    /// Removes the selected mode and selects the first; with one mode left only a notice.
    void _remove_mode();
    /// `llm_provider`; save; the own server's rows shown or hidden.
    void _set_provider(int index);
    /// `llm_api_key` = the field's text trimmed; save. The field keeps what was typed.
    void _set_key();
    /// Stores the key (for the own server its address and model too; a refused address ends it there), shows
    /// "Проверяю..." painted at once, then blocks on the provider's or the server's answer and shows it.
    void _check_key();
    /// The own server's address and model rows, shown only while it is the provider.
    QWidget* _server_rows();
    /// Shows the own server's rows and its key explanation exactly while `llm_provider` is "local".
    void _show_server_rows();
    void _set_server_address();
    /// `llm_base_url` = the address field's text trimmed, saved when it changed; an address that is not http:// or
    /// https:// is refused (the record keeps the old one, the status line says why) and gives false.
    bool _store_server_address();
    /// `llm_model` = the model field's text trimmed; saved when it changed.
    void _set_server_model();

    QWidget* _vocabulary_page();
    /// The editor's lines, trimmed, blank ones dropped, order and repeats kept; save.
    void _save_vocabulary();

    QWidget* _sound_page();
    // Microphone, always-on and pre-roll reopen the microphone through `apply_config(true)`; gain, ducking and
    // cues only save.
    void _set_microphone(int index);
    /// `mic_gain` = value / 10.
    void _set_gain(int value);
    void _set_always_on(bool on);
    void _set_preroll(bool on);
    void _set_duck(bool on);
    void _set_effects(bool on);

    QWidget* _recognition_page();
    // Model and device apply; the language only saves.
    void _set_model(int index);
    /// Shows or hides the Parakeet notes for the model in the settings.
    void _show_model_notes();
    void _set_device(int index);
    void _set_language(int index);
    /// `unload_when_idle`; save; then on: the idle timer is armed; off: it is stopped and the model loaded.
    void _set_unload(bool on);

    QWidget* _about_page();
    /// Opens the settings folder in the file manager. Throws OpenFolderError when the shell refuses.
    void _open_folder();

    /// The recognition page's replacements: a table of "Слышится" and "Пишется" with an empty row at its end for
    /// the next pair, and the note on refused rows.
    void _add_replacements(QVBoxLayout* layout);
    /// Appends an empty row when the last one holds text, so that there is always one to type into.
    void _keep_empty_replacement_row();
    /// `replacements` = the rows whose "Слышится" is not blank, both cells trimmed, in order; blank rows are
    /// skipped; a row with only "Пишется" is refused and named in the note. Save. The table keeps what was typed.
    void _save_replacements();
    /// Removes the current row (not the empty last one); save.
    void _remove_replacement();

    SettingsHost& app_;
    /// The owner's live record: not owned, not copied.
    Config& config_;

    QStackedWidget* pages_ = nullptr;
    QButtonGroup* sidebar_group_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* conflict_label_ = nullptr;
    /// The buttons of the "Кнопки" page, in the order of SHORTCUT_ROWS.
    std::vector<ShortcutButton*> shortcut_buttons_;

    QListWidget* modes_list_ = nullptr;
    QLineEdit* mode_name_ = nullptr;
    QPlainTextEdit* mode_instruction_ = nullptr;
    QComboBox* mode_language_ = nullptr;
    QComboBox* mode_model_ = nullptr;
    QWidget* mode_shortcut_holder_ = nullptr;
    QLineEdit* mode_apps_ = nullptr;
    QLabel* recent_programs_ = nullptr;
    /// The programs the hint names, in its order.
    QStringList recent_shown_;
    QComboBox* provider_box_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    /// The key row's explanation, which differs for the own server.
    QLabel* key_note_ = nullptr;
    QWidget* server_rows_ = nullptr;
    QLineEdit* server_address_ = nullptr;
    QLineEdit* server_model_ = nullptr;
    /// "Проверить": disabled while its check runs.
    QPushButton* key_check_ = nullptr;
    QLabel* key_status_ = nullptr;

    QPlainTextEdit* vocabulary_edit_ = nullptr;
    QComboBox* mic_box_ = nullptr;
    QComboBox* model_box_ = nullptr;
    QComboBox* device_box_ = nullptr;
    QComboBox* language_box_ = nullptr;
    /// Shown beside the language and the vocabulary while the chosen model is Parakeet, which takes neither.
    QLabel* language_note_ = nullptr;
    QLabel* vocabulary_note_ = nullptr;
    /// Null until the recognition page is built.
    QLabel* model_status_ = nullptr;

    QTableWidget* replacements_table_ = nullptr;
    QLabel* replacements_note_ = nullptr;

    /// A handler for a signal connection: an error escaping it becomes one crash report (the kind and message
    /// last) right there, instead of unwinding through Qt's event dispatch, which is not exception-safe; the
    /// handler's remaining steps do not run and the program goes on.
    template <class... Args> auto _guarded(void (SettingsWindow::*handler)(Args...)) {
        return [this, handler](Args... args) { platform::run_guarded([&] { (this->*handler)(args...); }); };
    }
    /// Saves the live record (the key goes to the credential store, never to the file).
    void _save();
    /// The mode shown in the editor, or null when no row is current.
    Mode* _selected_mode();

    polish::Route route_;
};

} // namespace sayquill
