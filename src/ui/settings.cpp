// SPDX-License-Identifier: MIT
// The settings window's frame, status lines, the "Кнопки" page and the "Режимы" page.
#include "ui/settings.h"

#include "config/autostart.h"
#include "config/config.h"
#include "platform/crash.h"
#include "platform/desktop_session.h"
#include "speech/engine.h"
#include "ui/choices.h"
#include "ui/engine_text.h"
#include "ui/settings_host.h"
#include "ui/widgets.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

// A static library's resources are linked in only when something names them; the macro must be used outside any
// namespace.
static void init_ui_resources() {
    Q_INIT_RESOURCE(ui);
}

namespace sayquill {

namespace {

constexpr int WINDOW_WIDTH = 940;
constexpr int WINDOW_HEIGHT = 700;
constexpr int SIDEBAR_WIDTH = 210;
constexpr int MODES_LIST_WIDTH = 240;
constexpr int INSTRUCTION_HEIGHT = 130;
constexpr int KEY_MIN_WIDTH = 260;
constexpr int EDITOR_SPACING = 8;
constexpr int MODE_LANGUAGE_CHARS = 12;

// The key row's explanation: the clouds need a key, the user's own server only when it asks for one.
const QString KEY_NOTE = QStringLiteral("Без ключа приложение работает как обычная диктовка");
const QString LOCAL_KEY_NOTE = QStringLiteral("Своему серверу - только если он его просит");

// A new object name takes effect only once the label's style is applied again; an empty own sheet does that.
void restyle(QLabel* label, const QString& object_name, const QString& text) {
    label->setObjectName(object_name);
    label->setText(text);
    label->setStyleSheet(QString());
}

} // namespace

SystemWords system_words(platform::SystemKind system) {
    if (system == platform::SystemKind::Linux) {
        return {QStringLiteral("Запускать вместе с системой"), QStringLiteral("Sayquill %1 - диктовка для Linux."),
                QStringLiteral("Например: TelegramDesktop, XTerm")};
    }
    return {QStringLiteral("Запускать вместе с Windows"), QStringLiteral("Sayquill %1 - диктовка для Windows."),
            QStringLiteral("Например: telegram.exe, winword.exe")};
}

std::pair<QScrollArea*, QVBoxLayout*> page(const QString& title) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Pages scroll down only; their rows wrap their texts to the width they get.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(28, 22, 28, 28);
    layout->setSpacing(4);
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("pageTitle"));
    layout->addWidget(heading);
    scroll->setWidget(inner);
    return {scroll, layout};
}

QString style_sheet_path() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ui/style.qss"));
}

QString read_style_sheet(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StyleError("cannot read the style sheet " + QDir::toNativeSeparators(path).toStdString() + ": " +
                         file.errorString().toStdString());
    }
    return QString::fromUtf8(file.readAll());
}

SettingsWindow::SettingsWindow(SettingsHost& owner, polish::Route route, QWidget* parent)
    : QMainWindow(parent), app_(owner), config_(owner.config()), route_(std::move(route)) {
    setWindowTitle(QStringLiteral("Sayquill - настройки"));
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    init_ui_resources();
    // Read before anything else is built: a missing sheet must leave no half-made window and no write.
    setStyleSheet(read_style_sheet(style_sheet_path()));

    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pages_ = new QStackedWidget;
    pages_->setObjectName(QStringLiteral("pages"));
    layout->addWidget(_sidebar(), 0);
    layout->addWidget(pages_, 1);
    setCentralWidget(central);

    pages_->addWidget(_buttons_page());
    pages_->addWidget(_modes_page());
    pages_->addWidget(_vocabulary_page());
    pages_->addWidget(_sound_page());
    pages_->addWidget(_recognition_page());
    pages_->addWidget(_about_page());
    pages_->setCurrentIndex(0);

    refresh_status();
}

QWidget* SettingsWindow::_sidebar() {
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    // A plain QWidget paints no style-sheet background without this.
    sidebar->setAttribute(Qt::WA_StyledBackground, true);
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(10, 16, 10, 16);
    layout->setSpacing(4);

    sidebar_group_ = new QButtonGroup(this);
    sidebar_group_->setObjectName(QStringLiteral("sidebarItems"));
    sidebar_group_->setExclusive(true);
    for (int i = 0; i < static_cast<int>(PAGE_TITLES.size()); ++i) {
        auto* item = new QPushButton(PAGE_TITLES.at(static_cast<std::size_t>(i)));
        item->setObjectName(QStringLiteral("sidebarItem"));
        item->setCheckable(true);
        item->setCursor(Qt::PointingHandCursor);
        item->setChecked(i == 0);
        connect(item, &QPushButton::clicked, this, [this, i] { pages_->setCurrentIndex(i); });
        sidebar_group_->addButton(item, i);
        layout->addWidget(item);
    }
    layout->addStretch(1);
    status_label_ = new QLabel;
    set_role(status_label_, QStringLiteral("statusLine"));
    status_label_->setWordWrap(true);
    layout->addWidget(status_label_);
    // On Wayland what works depends on the compositor: the user sees which ways were taken.
    if (platform::desktop_session() == platform::DesktopSession::Wayland) {
        auto* session_label = new QLabel(QString::fromStdString(platform::session_paths()));
        set_role(session_label, QStringLiteral("sessionLine"));
        session_label->setObjectName(QStringLiteral("rowSubtitle"));
        session_label->setWordWrap(true);
        layout->addWidget(session_label);
    }
    return sidebar;
}

void SettingsWindow::refresh_status() {
    const engine::EngineStatus status = app_.engine_status();
    QString name = QStringLiteral("rowSubtitle");
    if (status.state == engine::EngineState::Ready) {
        name = QStringLiteral("statusOk");
    } else if (status.state == engine::EngineState::Loading) {
        name = QStringLiteral("statusBusy");
    } else if (status.state == engine::EngineState::Failed) {
        name = QStringLiteral("statusBad");
    }
    const QString detail = engine_status_text(status, app_.config().unload_when_idle);
    const QString text = detail.isEmpty() ? QStringLiteral("Модель не загружена") : detail;
    restyle(status_label_, name, text);
    if (model_status_ != nullptr) {
        restyle(model_status_, name, text);
    }
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void SettingsWindow::_save() {
    // The key store may answer through a nested event loop.
    app_.hold_actions_while([this] { config_.save(); });
}

// ---- "Кнопки" ----------------------------------------------------------------------------------------------------

QString desktop_command(const QString& action, bool release) {
    const QString own = QCoreApplication::applicationFilePath();
    const QString found = QStandardPaths::findExecutable(QStringLiteral("sayquill"));
    const bool on_path = !found.isEmpty() && QFileInfo(found).canonicalFilePath() == QFileInfo(own).canonicalFilePath();
    const QString name = action == QStringLiteral("enabled") ? QStringLiteral("toggle") : action;
    QString command = QStringLiteral("%1 --action %2").arg(on_path ? QStringLiteral("sayquill") : own, name);
    if (release) {
        command += QStringLiteral(" --release");
    }
    return command;
}

namespace {

// A note of the "Кнопки" page on what the Wayland desktop lets the program do.
void add_session_note(QVBoxLayout* layout, const QString& text, const QString& role) {
    auto* note = new QLabel(text);
    set_role(note, role);
    note->setObjectName(QStringLiteral("rowSubtitle"));
    note->setWordWrap(true);
    layout->addWidget(note);
}

} // namespace

void SettingsWindow::_add_desktop_commands(QVBoxLayout* layout) {
    add_session_note(
        layout,
        QStringLiteral(
            "На Wayland программа не видит нажатий в других окнах. Назначьте сочетания в настройках рабочего стола "
            "(в sway - bindsym) и привяжите к ним эти команды. Для удержания привяжите к отпусканию того же "
            "сочетания команду с --release."),
        QStringLiteral("commandsNote"));
    auto* card = new Card;
    for (const ShortcutRowText& row : SHORTCUT_ROWS) {
        const QString command = desktop_command(row.action);
        auto* copy = new QPushButton(QStringLiteral("Копировать"));
        copy->setObjectName(QStringLiteral("copyCommand:") + row.action);
        copy->setCursor(Qt::PointingHandCursor);
        // The window has the focus while its button is clicked, so Qt's clipboard reaches the compositor.
        connect(copy, &QPushButton::clicked, this, [command] { QGuiApplication::clipboard()->setText(command); });
        auto* line = new Row(row.title, command, copy);
        if (auto* shown = line->findChild<QLabel*>(QStringLiteral("rowSubtitle"))) {
            shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        card->add_row(line);
    }
    layout->addWidget(card);
}

void SettingsWindow::_add_evdev_mouse_buttons(QVBoxLayout* layout) {
    // No Wayland desktop hands mouse buttons to a program (neither the portal nor a binding): only reading the
    // devices themselves hears them.
    auto* mouse_card = new Card;
    auto* mouse_switch = new Switch(config_.evdev_mouse_buttons);
    connect(mouse_switch, &Switch::toggled, this, _guarded(&SettingsWindow::_set_evdev_mouse_buttons));
    mouse_card->add_row(new Row(QStringLiteral("Кнопки мыши через /dev/input"),
                                QStringLiteral("Ни один рабочий стол Wayland не даёт программе перехватывать кнопки "
                                               "мыши. Sayquill может читать их с устройства, если вы в группе "
                                               "input, но не может скрыть нажатие: обычное действие кнопки тоже "
                                               "выполнится."),
                                mouse_switch));
    layout->addWidget(mouse_card);
}

QWidget* SettingsWindow::_buttons_page() {
    auto [scroll, layout] = page(PAGE_TITLES[0]);
    layout->addWidget(new SectionTitle(QStringLiteral("Сочетания")));
    if (platform::shortcuts_by_command()) {
        _add_desktop_commands(layout);
    } else if (platform::desktop_session() == platform::DesktopSession::Wayland) {
        add_session_note(layout,
                         QStringLiteral("Сочетания клавиш передаются рабочему столу (портал GlobalShortcuts); он "
                                        "может спросить подтверждение, а изменить их можно и в его настройках."),
                         QStringLiteral("portalNote"));
    }
    if (platform::desktop_session() == platform::DesktopSession::Wayland) {
        _add_evdev_mouse_buttons(layout);
    }
    auto* card = new Card;
    for (const ShortcutRowText& row : SHORTCUT_ROWS) {
        Shortcut stored;
        for (const auto& [action, shortcut] : config_.shortcuts) {
            if (action == row.action) {
                stored = shortcut;
                break;
            }
        }
        auto* button = new ShortcutButton(stored, app_.shortcut_capture());
        connect(button, &ShortcutButton::changed, this, [this, action = row.action](const Shortcut& shortcut) {
            platform::run_guarded([&] { _set_shortcut(action, shortcut); });
        });
        button->setObjectName(QStringLiteral("shortcut:") + row.action);
        shortcut_buttons_.push_back(button);
        card->add_row(new Row(row.title, row.subtitle, button));
    }
    // The buttons stay for the stored shortcuts (and a later X11 session), but no press would reach them here.
    card->setVisible(!platform::shortcuts_by_command());
    layout->addWidget(card);

    conflict_label_ = new QLabel;
    set_role(conflict_label_, QStringLiteral("conflicts"));
    conflict_label_->setObjectName(QStringLiteral("statusBad"));
    conflict_label_->setWordWrap(true);
    layout->addWidget(conflict_label_);

    auto* hold_card = new Card;
    auto* hold_switch = new Switch(config_.hold_to_talk);
    connect(hold_switch, &Switch::toggled, this, _guarded(&SettingsWindow::_set_hold_to_talk));
    hold_card->add_row(new Row(QStringLiteral("Удерживать для записи"),
                               QStringLiteral("Держите кнопку, пока говорите; отпустите - текст вставится"),
                               hold_switch));
    layout->addWidget(hold_card);

    layout->addWidget(new SectionTitle(QStringLiteral("Запуск")));
    auto* start_card = new Card;
    auto* autostart_switch = new Switch(config_.autostart);
    connect(autostart_switch, &Switch::toggled, this, _guarded(&SettingsWindow::_set_autostart));
    start_card->add_row(new Row(system_words(platform::system_kind()).autostart_title,
                                QStringLiteral("Значок появится в области уведомлений"), autostart_switch));
    layout->addWidget(start_card);
    layout->addStretch(1);
    _check_conflicts();
    return scroll;
}

void SettingsWindow::_set_shortcut(const QString& action, const Shortcut& shortcut) {
    config_.change([&](Config& c) {
        auto entry = std::find_if(c.shortcuts.begin(), c.shortcuts.end(),
                                  [&](const auto& binding) { return binding.first == action; });
        if (entry != c.shortcuts.end()) {
            entry->second = shortcut;
        } else {
            c.shortcuts.emplace_back(action, shortcut);
        }
    });
    _check_conflicts();
    app_.apply_config();
}

void SettingsWindow::_check_conflicts() {
    const auto title_of = [](const QString& action) {
        for (const ShortcutRowText& row : SHORTCUT_ROWS) {
            if (row.action == action) {
                return row.title;
            }
        }
        return action;
    };
    QStringList pairs;
    for (const auto& [first, second] : conflicts(config_.shortcuts)) {
        pairs << QStringLiteral("«%1» и «%2»").arg(title_of(first), title_of(second));
    }
    conflict_label_->setText(pairs.isEmpty()
                                 ? QString()
                                 : QStringLiteral("Одна кнопка назначена дважды: %1. Сработает только первое действие.")
                                       .arg(pairs.join(QStringLiteral(", "))));
}

void SettingsWindow::_set_hold_to_talk(bool on) {
    // Read by the controller at each release: saving is all it takes.
    config_.change([&](Config& c) { c.hold_to_talk = on; });
    _save();
}

void SettingsWindow::_set_evdev_mouse_buttons(bool on) {
    config_.change([&](Config& c) { c.evdev_mouse_buttons = on; });
    app_.apply_config();
}

void SettingsWindow::_set_autostart(bool enabled) {
    config_.change([&](Config& c) { c.autostart = enabled; });
    const AutostartResult result = set_autostart(enabled);
    if (!result.ok) {
        app_.notify(result.message);
    }
    app_.apply_config();
}

// ---- "Режимы" ----------------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_modes_page() {
    auto [scroll, layout] = page(PAGE_TITLES[1]);
    auto* hint = new QLabel(QStringLiteral(
        "Режим решает, что делать с распознанным текстом. «Как есть» вставляет слово в слово; режим с инструкцией "
        "сначала отдаёт текст языковой модели - причесать, убрать оговорки, расставить знаки."));
    hint->setObjectName(QStringLiteral("rowSubtitle"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* split = new QHBoxLayout;
    modes_list_ = new QListWidget;
    modes_list_->setObjectName(QStringLiteral("modesList"));
    modes_list_->setFixedWidth(MODES_LIST_WIDTH);
    connect(modes_list_, &QListWidget::currentRowChanged, this, _guarded(&SettingsWindow::_select_mode));
    split->addWidget(modes_list_);

    auto* editor = new QVBoxLayout;
    editor->setSpacing(EDITOR_SPACING);
    editor->addWidget(new QLabel(QStringLiteral("Название")));
    mode_name_ = new QLineEdit;
    mode_name_->setObjectName(QStringLiteral("modeName"));
    // textEdited, not textChanged: the program's own fills are no edits.
    connect(mode_name_, &QLineEdit::textEdited, this, _guarded(&SettingsWindow::_rename_mode));
    editor->addWidget(mode_name_);
    editor->addWidget(new QLabel(QStringLiteral("Инструкция для языковой модели")));
    mode_instruction_ = new QPlainTextEdit;
    mode_instruction_->setObjectName(QStringLiteral("modeInstruction"));
    mode_instruction_->setPlaceholderText(
        QStringLiteral("Пусто - вставлять как есть. Например: исправь пунктуацию, убери «эээ» и «ну»."));
    mode_instruction_->setFixedHeight(INSTRUCTION_HEIGHT);
    connect(mode_instruction_, &QPlainTextEdit::textChanged, this, _guarded(&SettingsWindow::_edit_instruction));
    editor->addWidget(mode_instruction_);

    auto* mode_card = new Card;
    mode_language_ = new QComboBox;
    mode_language_->setObjectName(QStringLiteral("modeLanguage"));
    // Beside the fixed-width list the longest language label would crowd the editor.
    mode_language_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode_language_->setMinimumContentsLength(MODE_LANGUAGE_CHARS);
    for (const auto& [code, label] : LANGUAGE_CHOICES) {
        mode_language_->addItem(label, code);
    }
    connect(mode_language_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_edit_mode_language));
    mode_card->add_row(new Row(QStringLiteral("Язык"), {}, mode_language_));
    mode_model_ = new QComboBox;
    mode_model_->setObjectName(QStringLiteral("modeModel"));
    mode_model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode_model_->setMinimumContentsLength(MODE_LANGUAGE_CHARS);
    connect(mode_model_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_edit_mode_model));
    mode_card->add_row(
        new Row(QStringLiteral("Модель"), QStringLiteral("Пусто - та, что на странице «Распознавание»"), mode_model_));
    mode_shortcut_holder_ = new QWidget;
    mode_shortcut_holder_->setObjectName(QStringLiteral("modeShortcut"));
    auto* holder_layout = new QHBoxLayout(mode_shortcut_holder_);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    mode_card->add_row(new Row(QStringLiteral("Своё сочетание"), QStringLiteral("Диктовать сразу в этом режиме"),
                               mode_shortcut_holder_));
    mode_apps_ = new QLineEdit;
    mode_apps_->setObjectName(QStringLiteral("modeApps"));
    mode_apps_->setPlaceholderText(system_words(platform::system_kind()).apps_example);
    connect(mode_apps_, &QLineEdit::textEdited, this, _guarded(&SettingsWindow::_edit_mode_apps));
    mode_card->add_row(new Row(QStringLiteral("Программы"),
                               QStringLiteral("Через запятую. Диктовка в окно такой программы идёт в этом режиме"),
                               mode_apps_));
    recent_programs_ = new QLabel;
    set_role(recent_programs_, QStringLiteral("recentPrograms"));
    recent_programs_->setObjectName(QStringLiteral("rowSubtitle"));
    recent_programs_->setWordWrap(true);
    recent_programs_->setTextFormat(Qt::RichText);
    connect(recent_programs_, &QLabel::linkActivated, this, _guarded(&SettingsWindow::_pick_recent_program));
    mode_card->add_row(new Row(QString(), QString(), recent_programs_));
    editor->addWidget(mode_card);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Добавить режим"));
    connect(add, &QPushButton::clicked, this, _guarded(&SettingsWindow::_add_mode));
    auto* remove = new QPushButton(QStringLiteral("Удалить"));
    connect(remove, &QPushButton::clicked, this, _guarded(&SettingsWindow::_remove_mode));
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    editor->addLayout(buttons);
    editor->addStretch(1);
    split->addLayout(editor, 1);
    layout->addLayout(split);

    layout->addWidget(new SectionTitle(QStringLiteral("Причёсывание текста")));
    auto* polish_card = new Card;
    provider_box_ = new QComboBox;
    provider_box_->setObjectName(QStringLiteral("provider"));
    for (const polish::Provider& provider : polish::PROVIDERS) {
        provider_box_->addItem(provider.label, provider.code);
    }
    provider_box_->setCurrentIndex(choice_index(polish::PROVIDERS, config_.llm_provider));
    connect(provider_box_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_set_provider));
    polish_card->add_row(
        new Row(QStringLiteral("Провайдер"), QStringLiteral("Куда отправлять текст на причёсывание"), provider_box_));

    auto* key_box = new QWidget;
    auto* key_layout = new QHBoxLayout(key_box);
    key_layout->setContentsMargins(0, 0, 0, 0);
    key_edit_ = new QLineEdit(config_.llm_api_key);
    key_edit_->setObjectName(QStringLiteral("apiKey"));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setMinimumWidth(KEY_MIN_WIDTH);
    connect(key_edit_, &QLineEdit::editingFinished, this, _guarded(&SettingsWindow::_set_key));
    key_check_ = new QPushButton(QStringLiteral("Проверить"));
    key_check_->setObjectName(QStringLiteral("checkKey"));
    connect(key_check_, &QPushButton::clicked, this, _guarded(&SettingsWindow::_check_key));
    key_layout->addWidget(key_edit_);
    key_layout->addWidget(key_check_);
    auto* key_row = polish_card->add_row(new Row(QStringLiteral("Ключ API"), KEY_NOTE, key_box));
    key_note_ = key_row->findChild<QLabel*>(QStringLiteral("rowSubtitle"));
    polish_card->box->addWidget(_server_rows());
    key_status_ = new QLabel;
    set_role(key_status_, QStringLiteral("keyStatus"));
    // The check may show a model name the server chose: never as markup.
    key_status_->setTextFormat(Qt::PlainText);
    polish_card->add_row(new Row(QString(), QString(), key_status_));
    layout->addWidget(polish_card);
    _show_server_rows();
    layout->addStretch(1);

    show_recent_programs();
    _reload_modes();
    return scroll;
}

void SettingsWindow::_reload_modes() {
    {
        const QSignalBlocker block(modes_list_);
        modes_list_->clear();
        for (const Mode& mode : config_.modes) {
            modes_list_->addItem(mode.name);
        }
        const long long last = static_cast<long long>(config_.modes.size()) - 1;
        const long long row = std::min(config_.active_mode, last);
        // A negative stored index (a hand-edited file) leaves no row current.
        modes_list_->setCurrentRow(row < 0 ? -1 : static_cast<int>(row));
    }
    _select_mode(modes_list_->currentRow());
}

Mode* SettingsWindow::_selected_mode() {
    const int row = modes_list_->currentRow();
    if (row < 0 || row >= static_cast<int>(config_.modes.size())) {
        return nullptr;
    }
    return &config_.modes[static_cast<std::size_t>(row)];
}

void SettingsWindow::_select_mode(int index) {
    if (index < 0 || index >= static_cast<int>(config_.modes.size())) {
        return;
    }
    config_.change([&](Config& c) { c.active_mode = index; });
    const Mode& mode = config_.modes[static_cast<std::size_t>(index)];
    mode_name_->setText(mode.name);
    {
        const QSignalBlocker block(mode_instruction_);
        mode_instruction_->setPlainText(mode.instruction);
    }
    {
        const QSignalBlocker block(mode_language_);
        mode_language_->setCurrentIndex(choice_index(LANGUAGE_CHOICES, mode.language));
    }
    _fill_mode_model(mode.model);
    mode_apps_->setText(mode.apps.join(QStringLiteral(", ")));

    QLayout* holder = mode_shortcut_holder_->layout();
    while (QLayoutItem* taken = holder->takeAt(0)) {
        const std::unique_ptr<QLayoutItem> item(taken);
        if (QWidget* old = item->widget()) {
            // A capture still armed for the old button must assign nothing: cut it off before it goes.
            old->disconnect(this);
            old->hide();
            old->deleteLater();
        }
    }
    auto* button = new ShortcutButton(mode.shortcut, app_.shortcut_capture());
    connect(button, &ShortcutButton::changed, this, _guarded(&SettingsWindow::_set_mode_shortcut));
    holder->addWidget(button);

    app_.apply_config();
}

void SettingsWindow::_rename_mode(const QString& text) {
    Mode* mode = _selected_mode();
    if (mode == nullptr) {
        return;
    }
    config_.change([&](Config& /*c*/) { mode->name = text; });
    modes_list_->currentItem()->setText(text);
    _save();
}

void SettingsWindow::_edit_instruction() {
    Mode* mode = _selected_mode();
    if (mode == nullptr) {
        return;
    }
    const QString text = mode_instruction_->toPlainText();
    config_.change([&](Config& /*c*/) { mode->instruction = text; });
    _save();
}

void SettingsWindow::_edit_mode_language(int index) {
    Mode* mode = _selected_mode();
    if (mode == nullptr || index < 0 || index >= static_cast<int>(LANGUAGE_CHOICES.size())) {
        return;
    }
    config_.change([&](Config& /*c*/) { mode->language = LANGUAGE_CHOICES[static_cast<std::size_t>(index)].code; });
    _save();
}

void SettingsWindow::_fill_mode_model(const QString& model) {
    const QSignalBlocker block(mode_model_);
    mode_model_->clear();
    mode_model_->addItem(QStringLiteral("Как на странице «Распознавание»"), QString());
    for (const Choice& choice : MODEL_CHOICES) {
        mode_model_->addItem(model_item_text(choice), choice.code);
    }
    // A name or path written into the file by hand stays shown, and stays stored until another is chosen.
    if (!model.isEmpty() && mode_model_->findData(model) < 0) {
        mode_model_->addItem(model, model);
    }
    mode_model_->setCurrentIndex(std::max(0, mode_model_->findData(model)));
}

void SettingsWindow::_edit_mode_model(int index) {
    Mode* mode = _selected_mode();
    if (mode == nullptr || index < 0) {
        return;
    }
    const QString model = mode_model_->itemData(index).toString();
    config_.change([&](Config& /*c*/) { mode->model = model; });
    // The active mode's model is the one to load.
    app_.apply_config();
}

void SettingsWindow::_set_mode_shortcut(const Shortcut& shortcut) {
    Mode* mode = _selected_mode();
    if (mode == nullptr) {
        return;
    }
    config_.change([&](Config& /*c*/) { mode->shortcut = shortcut; });
    app_.apply_config();
}

void SettingsWindow::_edit_mode_apps(const QString& text) {
    Mode* mode = _selected_mode();
    if (mode == nullptr) {
        return;
    }
    QStringList apps;
    for (const QString& name : text.split(QLatin1Char(','))) {
        if (const QString trimmed = name.trimmed(); !trimmed.isEmpty()) {
            apps << trimmed;
        }
    }
    config_.change([&](Config& /*c*/) { mode->apps = apps; });
    _save();
}

void SettingsWindow::_pick_recent_program(const QString& index) {
    Mode* mode = _selected_mode();
    bool is_number = false;
    const qsizetype at = index.toLongLong(&is_number);
    if (mode == nullptr || !is_number || at < 0 || at >= recent_shown_.size()) {
        return;
    }
    const QString& name = recent_shown_.at(at);
    if (mode->serves({name})) {
        return;
    }
    config_.change([&](Config& /*c*/) { mode->apps << name; });
    mode_apps_->setText(mode->apps.join(QStringLiteral(", ")));
    _save();
}

void SettingsWindow::show_recent_programs() {
    recent_shown_ = app_.recent_programs();
    if (recent_shown_.isEmpty()) {
        recent_programs_->setText(
            QStringLiteral("Продиктуйте в нужное окно - его программа появится здесь, и её можно будет выбрать."));
        return;
    }
    QStringList links;
    for (qsizetype i = 0; i < recent_shown_.size(); ++i) {
        links << QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::number(i), recent_shown_.at(i).toHtmlEscaped());
    }
    recent_programs_->setText(QStringLiteral("Недавние окна: ") + links.join(QStringLiteral(", ")));
}

void SettingsWindow::_add_mode() {
    bool accepted = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Новый режим"), QStringLiteral("Название режима:"),
                                               QLineEdit::Normal, QString(), &accepted)
                             .trimmed();
    if (!accepted || text.isEmpty()) {
        return;
    }
    config_.change([&](Config& c) {
        Mode mode;
        mode.name = text;
        mode.language = c.language;
        c.modes.push_back(std::move(mode));
        c.active_mode = static_cast<long long>(c.modes.size()) - 1;
    });
    _save();
    _reload_modes();
}

void SettingsWindow::_remove_mode() {
    if (config_.modes.size() <= 1) {
        app_.notify(QStringLiteral("Последний режим удалить нельзя"));
        return;
    }
    const int row = modes_list_->currentRow();
    if (row < 0 || row >= static_cast<int>(config_.modes.size())) {
        return;
    }
    config_.change([&](Config& c) {
        c.modes.erase(c.modes.begin() + row);
        c.active_mode = 0;
    });
    _save();
    _reload_modes();
}

QWidget* SettingsWindow::_server_rows() {
    // Added to the card's box rather than as a card row: hidden, it must leave no divider of its own behind.
    server_rows_ = new QWidget;
    auto* rows = new QVBoxLayout(server_rows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto divider = [] {
        auto* line = new QFrame;
        line->setObjectName(QStringLiteral("divider"));
        line->setFixedHeight(1);
        return line;
    };
    server_address_ = new QLineEdit(config_.llm_base_url);
    server_address_->setObjectName(QStringLiteral("serverAddress"));
    server_address_->setMinimumWidth(KEY_MIN_WIDTH);
    connect(server_address_, &QLineEdit::editingFinished, this, _guarded(&SettingsWindow::_set_server_address));
    rows->addWidget(divider());
    rows->addWidget(new Row(QStringLiteral("Адрес сервера"),
                            QStringLiteral("С локальным адресом (127.0.0.1, localhost) текст не покидает компьютер"),
                            server_address_));
    server_model_ = new QLineEdit(config_.llm_model);
    server_model_->setObjectName(QStringLiteral("serverModel"));
    server_model_->setMinimumWidth(KEY_MIN_WIDTH);
    server_model_->setPlaceholderText(QStringLiteral("Пусто - первая на сервере"));
    connect(server_model_, &QLineEdit::editingFinished, this, _guarded(&SettingsWindow::_set_server_model));
    rows->addWidget(divider());
    rows->addWidget(new Row(QStringLiteral("Модель на сервере"),
                            QStringLiteral("Имя, под которым сервер её знает, например llama3.2"), server_model_));
    return server_rows_;
}

void SettingsWindow::_show_server_rows() {
    const bool is_local = config_.llm_provider == polish::LOCAL_PROVIDER;
    server_rows_->setVisible(is_local);
    if (key_note_ != nullptr) {
        key_note_->setText(is_local ? LOCAL_KEY_NOTE : KEY_NOTE);
    }
}

void SettingsWindow::_set_provider(int index) {
    if (index < 0 || index >= static_cast<int>(polish::PROVIDERS.size())) {
        return;
    }
    config_.change([&](Config& c) { c.llm_provider = polish::PROVIDERS[static_cast<std::size_t>(index)].code; });
    _save();
    _show_server_rows();
}

void SettingsWindow::_set_server_address() {
    (void)_store_server_address();
}

bool SettingsWindow::_store_server_address() {
    const QString address = server_address_->text().trimmed();
    if (!polish::is_server_address(address)) {
        restyle(key_status_, QStringLiteral("statusBad"), polish::ADDRESS_REFUSED);
        return false;
    }
    if (key_status_->text() == polish::ADDRESS_REFUSED) {
        restyle(key_status_, QString(), QString());
    }
    if (address != config_.llm_base_url) {
        config_.change([&](Config& c) { c.llm_base_url = address; });
        _save();
    }
    return true;
}

void SettingsWindow::_set_server_model() {
    const QString model = server_model_->text().trimmed();
    if (model != config_.llm_model) {
        config_.change([&](Config& c) { c.llm_model = model; });
        _save();
    }
}

void SettingsWindow::_set_key() {
    const QString key = key_edit_->text().trimmed();
    config_.change([&](Config& c) { c.llm_api_key = key; });
    _save();
}

void SettingsWindow::_check_key() {
    _set_key();
    const bool is_local = config_.llm_provider == polish::LOCAL_PROVIDER;
    if (is_local) {
        _set_server_model();
        if (!_store_server_address()) {
            return;
        }
    }
    restyle(key_status_, QStringLiteral("statusBusy"), QStringLiteral("Проверяю..."));
    // The check waits in a nested event loop that takes clicks: a second check would start inside the first
    // and its answer be overwritten by the first one's.
    key_check_->setEnabled(false);
    const QPointer<QPushButton> button = key_check_;
    const auto enable_again = qScopeGuard([button] {
        if (button) {
            button->setEnabled(true);
        }
    });
    // The check blocks this thread: paint the busy text now, or it would never be seen.
    key_status_->repaint();
    std::pair<bool, QString> answer;
    const polish::Server server{config_.llm_base_url, config_.llm_model};
    app_.hold_actions_while(
        [&] { answer = polish::check_key(config_.llm_provider, config_.llm_api_key, route_, server); });
    restyle(key_status_, answer.first ? QStringLiteral("statusOk") : QStringLiteral("statusBad"), answer.second);
}

} // namespace sayquill
