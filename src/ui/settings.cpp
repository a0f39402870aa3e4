// SPDX-License-Identifier: MIT
// The settings window's frame, status lines, the "Кнопки" page and the "Режимы" page.
#include "ui/settings.h"

#include "config/autostart.h"
#include "config/config.h"
#include "platform/crash.h"
#include "speech/engine.h"
#include "ui/engine_text.h"
#include "ui/settings_host.h"
#include "ui/widgets.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

// A new object name takes effect only once the label's style is applied again; an empty own sheet does that.
void restyle(QLabel* label, const QString& object_name, const QString& text) {
    label->setObjectName(object_name);
    label->setText(text);
    label->setStyleSheet(QString());
}

int index_of(const QStringList& list, const QString& value) {
    const qsizetype at = list.indexOf(value);
    return at < 0 ? 0 : static_cast<int>(at);
}

} // namespace

SystemWords system_words(platform::SystemKind system) {
    if (system == platform::SystemKind::Linux) {
        return {QStringLiteral("Запускать вместе с системой"), QStringLiteral("Sayquill %1 - диктовка для Linux.")};
    }
    return {QStringLiteral("Запускать вместе с Windows"), QStringLiteral("Sayquill %1 - диктовка для Windows.")};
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
    : QMainWindow(parent), app(owner), config(owner.config()), route_(std::move(route)) {
    setWindowTitle(QStringLiteral("Sayquill - настройки"));
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    init_ui_resources();
    // Read before anything else is built: a missing sheet must leave no half-made window and no write.
    setStyleSheet(read_style_sheet(style_sheet_path()));

    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pages = new QStackedWidget;
    layout->addWidget(_sidebar(), 0);
    layout->addWidget(pages, 1);
    setCentralWidget(central);

    pages->addWidget(_buttons_page());
    pages->addWidget(_modes_page());
    pages->addWidget(_vocabulary_page());
    pages->addWidget(_sound_page());
    pages->addWidget(_recognition_page());
    pages->addWidget(_about_page());
    pages->setCurrentIndex(0);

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

    sidebar_group = new QButtonGroup(this);
    sidebar_group->setExclusive(true);
    for (int i = 0; i < static_cast<int>(PAGE_TITLES.size()); ++i) {
        auto* item = new QPushButton(PAGE_TITLES.at(static_cast<std::size_t>(i)));
        item->setObjectName(QStringLiteral("sidebarItem"));
        item->setCheckable(true);
        item->setCursor(Qt::PointingHandCursor);
        item->setChecked(i == 0);
        connect(item, &QPushButton::clicked, this, [this, i] { pages->setCurrentIndex(i); });
        sidebar_group->addButton(item, i);
        layout->addWidget(item);
    }
    layout->addStretch(1);
    status_label = new QLabel;
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
    return sidebar;
}

void SettingsWindow::refresh_status() {
    const engine::EngineStatus status = app.engine_status();
    QString name = QStringLiteral("rowSubtitle");
    if (status.state == engine::EngineState::Ready) {
        name = QStringLiteral("statusOk");
    } else if (status.state == engine::EngineState::Loading) {
        name = QStringLiteral("statusBusy");
    } else if (status.state == engine::EngineState::Failed) {
        name = QStringLiteral("statusBad");
    }
    const QString detail = engine_status_text(status, app.config().unload_when_idle);
    const QString text = detail.isEmpty() ? QStringLiteral("Модель не загружена") : detail;
    restyle(status_label, name, text);
    if (model_status != nullptr) {
        restyle(model_status, name, text);
    }
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void SettingsWindow::save_() {
    // The key store may answer through a nested event loop.
    app.hold_actions_while([this] { config.save(); });
}

// ---- "Кнопки" ----------------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_buttons_page() {
    auto [scroll, layout] = page(PAGE_TITLES[0]);
    layout->addWidget(new SectionTitle(QStringLiteral("Сочетания")));
    auto* card = new Card;
    for (const ShortcutRowText& row : SHORTCUT_ROWS) {
        Shortcut stored;
        for (const auto& [action, shortcut] : config.shortcuts) {
            if (action == row.action) {
                stored = shortcut;
                break;
            }
        }
        auto* button = new ShortcutButton(stored, app.shortcut_capture());
        connect(button, &ShortcutButton::changed, this, [this, action = row.action](const Shortcut& shortcut) {
            platform::run_guarded([&] { _set_shortcut(action, shortcut); });
        });
        shortcut_buttons.push_back(button);
        card->add_row(new Row(row.title, row.subtitle, button));
    }
    layout->addWidget(card);

    conflict_label = new QLabel;
    conflict_label->setObjectName(QStringLiteral("statusBad"));
    conflict_label->setWordWrap(true);
    layout->addWidget(conflict_label);

    auto* hold_card = new Card;
    auto* hold_switch = new Switch(config.hold_to_talk);
    connect(hold_switch, &Switch::toggled, this, guarded_(&SettingsWindow::_set_hold_to_talk));
    hold_card->add_row(new Row(QStringLiteral("Удерживать для записи"),
                               QStringLiteral("Держите кнопку, пока говорите; отпустите - текст вставится"),
                               hold_switch));
    layout->addWidget(hold_card);

    layout->addWidget(new SectionTitle(QStringLiteral("Запуск")));
    auto* start_card = new Card;
    auto* autostart_switch = new Switch(config.autostart);
    connect(autostart_switch, &Switch::toggled, this, guarded_(&SettingsWindow::_set_autostart));
    start_card->add_row(new Row(system_words(platform::system_kind()).autostart_title,
                                QStringLiteral("Значок появится в области уведомлений"), autostart_switch));
    layout->addWidget(start_card);
    layout->addStretch(1);
    _check_conflicts();
    return scroll;
}

void SettingsWindow::_set_shortcut(const QString& action, const Shortcut& shortcut) {
    config.change([&](Config& c) {
        auto entry = std::find_if(c.shortcuts.begin(), c.shortcuts.end(),
                                  [&](const auto& binding) { return binding.first == action; });
        if (entry != c.shortcuts.end()) {
            entry->second = shortcut;
        } else {
            c.shortcuts.emplace_back(action, shortcut);
        }
    });
    _check_conflicts();
    app.apply_config();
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
    for (const auto& [first, second] : conflicts(config.shortcuts)) {
        pairs << QStringLiteral("«%1» и «%2»").arg(title_of(first), title_of(second));
    }
    conflict_label->setText(pairs.isEmpty()
                                ? QString()
                                : QStringLiteral("Одна кнопка назначена дважды: %1. Сработает только первое действие.")
                                      .arg(pairs.join(QStringLiteral(", "))));
}

void SettingsWindow::_set_hold_to_talk(bool on) {
    // Read by the controller at each release: saving is all it takes.
    config.change([&](Config& c) { c.hold_to_talk = on; });
    save_();
}

void SettingsWindow::_set_autostart(bool enabled) {
    config.change([&](Config& c) { c.autostart = enabled; });
    const AutostartResult result = set_autostart(enabled);
    if (!result.ok) {
        app.notify(result.message);
    }
    app.apply_config();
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
    modes_list = new QListWidget;
    modes_list->setFixedWidth(MODES_LIST_WIDTH);
    connect(modes_list, &QListWidget::currentRowChanged, this, guarded_(&SettingsWindow::_select_mode));
    split->addWidget(modes_list);

    auto* editor = new QVBoxLayout;
    editor->setSpacing(EDITOR_SPACING);
    editor->addWidget(new QLabel(QStringLiteral("Название")));
    mode_name = new QLineEdit;
    // textEdited, not textChanged: the program's own fills are no edits.
    connect(mode_name, &QLineEdit::textEdited, this, guarded_(&SettingsWindow::_rename_mode));
    editor->addWidget(mode_name);
    editor->addWidget(new QLabel(QStringLiteral("Инструкция для языковой модели")));
    mode_instruction = new QPlainTextEdit;
    mode_instruction->setPlaceholderText(
        QStringLiteral("Пусто - вставлять как есть. Например: исправь пунктуацию, убери «эээ» и «ну»."));
    mode_instruction->setFixedHeight(INSTRUCTION_HEIGHT);
    connect(mode_instruction, &QPlainTextEdit::textChanged, this, guarded_(&SettingsWindow::_edit_instruction));
    editor->addWidget(mode_instruction);

    auto* mode_card = new Card;
    mode_language = new QComboBox;
    // Beside the fixed-width list the longest language label would crowd the editor.
    mode_language->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode_language->setMinimumContentsLength(MODE_LANGUAGE_CHARS);
    for (const auto& [code, label] : LANGUAGE_LABELS) {
        mode_language->addItem(label, code);
    }
    connect(mode_language, &QComboBox::currentIndexChanged, this, guarded_(&SettingsWindow::_edit_mode_language));
    mode_card->add_row(new Row(QStringLiteral("Язык"), {}, mode_language));
    mode_shortcut_holder = new QWidget;
    auto* holder_layout = new QHBoxLayout(mode_shortcut_holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    mode_card->add_row(new Row(QStringLiteral("Своё сочетание"), QStringLiteral("Диктовать сразу в этом режиме"),
                               mode_shortcut_holder));
    editor->addWidget(mode_card);

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Добавить режим"));
    connect(add, &QPushButton::clicked, this, guarded_(&SettingsWindow::_add_mode));
    auto* remove = new QPushButton(QStringLiteral("Удалить"));
    connect(remove, &QPushButton::clicked, this, guarded_(&SettingsWindow::_remove_mode));
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    editor->addLayout(buttons);
    editor->addStretch(1);
    split->addLayout(editor, 1);
    layout->addLayout(split);

    layout->addWidget(new SectionTitle(QStringLiteral("Причёсывание текста")));
    auto* polish_card = new Card;
    provider_box = new QComboBox;
    for (const auto& [code, label] : polish::PROVIDER_LABELS) {
        provider_box->addItem(label, code);
    }
    provider_box->setCurrentIndex(index_of(LLM_PROVIDERS, config.llm_provider));
    connect(provider_box, &QComboBox::currentIndexChanged, this, guarded_(&SettingsWindow::_set_provider));
    polish_card->add_row(
        new Row(QStringLiteral("Провайдер"), QStringLiteral("Куда отправлять текст на причёсывание"), provider_box));

    auto* key_box = new QWidget;
    auto* key_layout = new QHBoxLayout(key_box);
    key_layout->setContentsMargins(0, 0, 0, 0);
    key_edit = new QLineEdit(config.llm_api_key);
    key_edit->setEchoMode(QLineEdit::Password);
    key_edit->setMinimumWidth(KEY_MIN_WIDTH);
    connect(key_edit, &QLineEdit::editingFinished, this, guarded_(&SettingsWindow::_set_key));
    key_check = new QPushButton(QStringLiteral("Проверить"));
    connect(key_check, &QPushButton::clicked, this, guarded_(&SettingsWindow::_check_key));
    key_layout->addWidget(key_edit);
    key_layout->addWidget(key_check);
    polish_card->add_row(new Row(QStringLiteral("Ключ API"),
                                 QStringLiteral("Без ключа приложение работает как обычная диктовка"), key_box));
    key_status = new QLabel;
    polish_card->add_row(new Row(QString(), QString(), key_status));
    layout->addWidget(polish_card);
    layout->addStretch(1);

    _reload_modes();
    return scroll;
}

void SettingsWindow::_reload_modes() {
    {
        const QSignalBlocker block(modes_list);
        modes_list->clear();
        for (const Mode& mode : config.modes) {
            modes_list->addItem(mode.name);
        }
        const long long last = static_cast<long long>(config.modes.size()) - 1;
        const long long row = std::min(config.active_mode, last);
        // A negative stored index (a hand-edited file) leaves no row current.
        modes_list->setCurrentRow(row < 0 ? -1 : static_cast<int>(row));
    }
    _select_mode(modes_list->currentRow());
}

Mode* SettingsWindow::selected_mode_() {
    const int row = modes_list->currentRow();
    if (row < 0 || row >= static_cast<int>(config.modes.size())) {
        return nullptr;
    }
    return &config.modes[static_cast<std::size_t>(row)];
}

void SettingsWindow::_select_mode(int index) {
    if (index < 0 || index >= static_cast<int>(config.modes.size())) {
        return;
    }
    config.change([&](Config& c) { c.active_mode = index; });
    const Mode& mode = config.modes[static_cast<std::size_t>(index)];
    mode_name->setText(mode.name);
    {
        const QSignalBlocker block(mode_instruction);
        mode_instruction->setPlainText(mode.instruction);
    }
    {
        const QSignalBlocker block(mode_language);
        mode_language->setCurrentIndex(index_of(LANGUAGE_CHOICES, mode.language));
    }

    QLayout* holder = mode_shortcut_holder->layout();
    while (QLayoutItem* taken = holder->takeAt(0)) {
        const std::unique_ptr<QLayoutItem> item(taken);
        if (QWidget* old = item->widget()) {
            // A capture still armed for the old button must assign nothing: cut it off before it goes.
            old->disconnect(this);
            old->hide();
            old->deleteLater();
        }
    }
    auto* button = new ShortcutButton(mode.shortcut, app.shortcut_capture());
    connect(button, &ShortcutButton::changed, this, guarded_(&SettingsWindow::_set_mode_shortcut));
    holder->addWidget(button);

    app.apply_config();
}

void SettingsWindow::_rename_mode(const QString& text) {
    Mode* mode = selected_mode_();
    if (mode == nullptr) {
        return;
    }
    config.change([&](Config& /*c*/) { mode->name = text; });
    modes_list->currentItem()->setText(text);
    save_();
}

void SettingsWindow::_edit_instruction() {
    Mode* mode = selected_mode_();
    if (mode == nullptr) {
        return;
    }
    const QString text = mode_instruction->toPlainText();
    config.change([&](Config& /*c*/) { mode->instruction = text; });
    save_();
}

void SettingsWindow::_edit_mode_language(int index) {
    Mode* mode = selected_mode_();
    if (mode == nullptr || index < 0 || index >= static_cast<int>(LANGUAGE_CHOICES.size())) {
        return;
    }
    config.change([&](Config& /*c*/) { mode->language = LANGUAGE_CHOICES[index]; });
    save_();
}

void SettingsWindow::_set_mode_shortcut(const Shortcut& shortcut) {
    Mode* mode = selected_mode_();
    if (mode == nullptr) {
        return;
    }
    config.change([&](Config& /*c*/) { mode->shortcut = shortcut; });
    app.apply_config();
}

void SettingsWindow::_add_mode() {
    bool accepted = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Новый режим"), QStringLiteral("Название режима:"),
                                               QLineEdit::Normal, QString(), &accepted)
                             .trimmed();
    if (!accepted || text.isEmpty()) {
        return;
    }
    config.change([&](Config& c) {
        Mode mode;
        mode.name = text;
        mode.language = c.language;
        c.modes.push_back(std::move(mode));
        c.active_mode = static_cast<long long>(c.modes.size()) - 1;
    });
    save_();
    _reload_modes();
}

void SettingsWindow::_remove_mode() {
    if (config.modes.size() <= 1) {
        app.notify(QStringLiteral("Последний режим удалить нельзя"));
        return;
    }
    const int row = modes_list->currentRow();
    if (row < 0 || row >= static_cast<int>(config.modes.size())) {
        return;
    }
    config.change([&](Config& c) {
        c.modes.erase(c.modes.begin() + row);
        c.active_mode = 0;
    });
    save_();
    _reload_modes();
}

void SettingsWindow::_set_provider(int index) {
    if (index < 0 || index >= static_cast<int>(LLM_PROVIDERS.size())) {
        return;
    }
    config.change([&](Config& c) { c.llm_provider = LLM_PROVIDERS[index]; });
    save_();
}

void SettingsWindow::_set_key() {
    const QString key = key_edit->text().trimmed();
    config.change([&](Config& c) { c.llm_api_key = key; });
    save_();
}

void SettingsWindow::_check_key() {
    _set_key();
    restyle(key_status, QStringLiteral("statusBusy"), QStringLiteral("Проверяю..."));
    // The check waits in a nested event loop that takes clicks: a second check would start inside the first
    // and its answer be overwritten by the first one's.
    key_check->setEnabled(false);
    const QPointer<QPushButton> button = key_check;
    const auto enable_again = qScopeGuard([button] {
        if (button) {
            button->setEnabled(true);
        }
    });
    // The check blocks this thread: paint the busy text now, or it would never be seen.
    key_status->repaint();
    std::pair<bool, QString> answer;
    app.hold_actions_while([&] { answer = polish::check_key(config.llm_provider, config.llm_api_key, route_); });
    restyle(key_status, answer.first ? QStringLiteral("statusOk") : QStringLiteral("statusBad"), answer.second);
}

} // namespace sayquill
