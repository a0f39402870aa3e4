// SPDX-License-Identifier: MIT
// The settings window's "Словарь", "Микрофон и звук", "Распознавание" (with its replacements) and "О программе"
// pages.
#include "audio/recorder.h"
#include "config/config.h"
#include "core/fs_path.h"
#include "platform/open_folder.h"
#include "sayquill_version.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "speech/whisper_model.h"
#include "ui/choices.h"
#include "ui/settings.h"
#include "ui/settings_host.h"
#include "ui/widgets.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace sayquill {

namespace {

constexpr int VOCABULARY_HEIGHT = 320;
constexpr int MIC_BOX_MAX_WIDTH = 320;
constexpr int MIC_BOX_CHARS = 28;
constexpr int BUTTON_GAP = 10;
constexpr int GAIN_MIN_WIDTH = 200;
// Slider positions are tenths of a gain, so 10 to 80 stands for gains of 1.0 to 8.0. Changing
// GAIN_STEPS_PER_UNIT means rescaling both ends with it.
constexpr int GAIN_SLIDER_MIN = 10;
constexpr int GAIN_SLIDER_MAX = 80;
constexpr double GAIN_STEPS_PER_UNIT = 10.0;
// An item index, not a model code: it follows the order of MODEL_CHOICES, so reordering that list
// changes which model is shown for an unknown stored one.
constexpr int DEFAULT_MODEL_ITEM = 1;
constexpr int REPLACEMENTS_HEIGHT = 220;

// The combo's item whose data equals `value`, or `fallback`.
int item_for(const QComboBox* box, const QString& value, int fallback) {
    // The search goes by the item's data, not its label. findData() gives -1 when nothing matches,
    // and passing that on to setCurrentIndex() would leave the box with no selection.
    const int found = box->findData(value);
    return found < 0 ? fallback : found;
}

// The slider position of a stored gain: truncated, and clamped first so that a hand-edited huge value cannot
// overflow the conversion (the slider would clamp it to the same end).
int gain_position(double gain) {
    // A gain of 2.57 gives 25.7 steps and position 25; 0.3 gives 3 and is raised to 10; 1e300 is
    // lowered to 80 while still a double.
    const double steps = std::trunc(gain * GAIN_STEPS_PER_UNIT);
    return static_cast<int>(std::clamp(steps, double{GAIN_SLIDER_MIN}, double{GAIN_SLIDER_MAX}));
}

// Whole minutes as text, without an integer conversion that a huge stored value could overflow.
QString whole_minutes(double minutes) {
    // Adding 0.0 turns a negative zero into a plain one: -0.5 truncates to -0.0, which would print
    // as "-0". A value of 7.9 prints as "7".
    return QString::number(std::trunc(minutes) + 0.0, 'f', 0);
}

} // namespace

// ---- "Словарь" ---------------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_vocabulary_page() {
    auto [scroll, layout] = page(PAGE_TITLES[2]);
    auto* hint = new QLabel(QStringLiteral("Имена, названия и термины, которые распознавание путает. Работает "
                                           "локально и без ключа: слова подсказываются модели перед разбором речи."));
    hint->setObjectName(QStringLiteral("rowSubtitle"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    vocabulary_edit_ = new QPlainTextEdit;
    vocabulary_edit_->setObjectName(QStringLiteral("vocabulary"));
    vocabulary_edit_->setPlainText(config_.vocabulary.join(QLatin1Char('\n')));
    vocabulary_edit_->setPlaceholderText(QStringLiteral("Одно слово или имя в строке"));
    vocabulary_edit_->setFixedHeight(VOCABULARY_HEIGHT);
    // Connected after setPlainText(), which emits textChanged too; the other way round, building
    // the page would already save.
    connect(vocabulary_edit_, &QPlainTextEdit::textChanged, this, _guarded(&SettingsWindow::_save_vocabulary));
    layout->addWidget(vocabulary_edit_);
    // Nothing here decides whether this note shows. _show_model_notes() does, when the recognition
    // page is built and at each model change, so this label has to exist before that page for the
    // first call to reach it.
    vocabulary_note_ = new QLabel(QStringLiteral("Модель parakeet-v3 не принимает подсказок: словарь работает только "
                                                 "с моделями Whisper"));
    set_role(vocabulary_note_, QStringLiteral("vocabularyNote"));
    vocabulary_note_->setObjectName(QStringLiteral("rowSubtitle"));
    vocabulary_note_->setWordWrap(true);
    layout->addWidget(vocabulary_note_);
    layout->addStretch(1);
    return scroll;
}

// Runs on every edit, so each keystroke rebuilds and saves the whole list. The editor's text is
// never rewritten from the result, which keeps the cursor and a half-typed line in place.
void SettingsWindow::_save_vocabulary() {
    QStringList entries;
    // The lines " Qt ", "" and "Анна" give the entries "Qt" and "Анна". An empty editor gives an
    // empty list, since splitting empty text yields one blank line, which is dropped.
    for (const QString& line : vocabulary_edit_->toPlainText().split(QLatin1Char('\n'))) {
        const QString entry = line.trimmed();
        if (!entry.isEmpty()) {
            entries << entry;
        }
    }
    // The list is complete before the change begins, so the change is a single assignment, and the
    // save follows once it is over.
    config_.change([&](Config& c) { c.vocabulary = entries; });
    _save();
}

// ---- "Микрофон и звук" -------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_sound_page() {
    // Each control here takes its stored value first and is connected second, so filling the page
    // neither saves nor reopens the microphone.
    auto [scroll, layout] = page(PAGE_TITLES[3]);
    layout->addWidget(new SectionTitle(QStringLiteral("Микрофон")));
    auto* mic_card = new Card;

    mic_box_ = new QComboBox;
    mic_box_->setObjectName(QStringLiteral("microphone"));
    mic_box_->setMaximumWidth(MIC_BOX_MAX_WIDTH);
    // The width comes from the minimum contents length instead of the longest item, so one very
    // long device name does not stretch the row.
    mic_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Wide enough for the usual device names; the maximum width still caps it.
    mic_box_->setMinimumContentsLength(MIC_BOX_CHARS);
    // The null data stands for "no device chosen", and _set_microphone() turns it back into an
    // empty optional. It has to stay item 0, the fallback used below.
    mic_box_->addItem(QStringLiteral("Системный по умолчанию"), QVariant());
    // The device number is kept as text because the record holds the device as a string, and
    // item_for() looks it up in that form.
    for (const auto& [index, name] : input_devices()) {
        mic_box_->addItem(QString::fromStdString(name), QString::number(index));
    }
    // A stored device that is not in the list shows as the system default, yet the record keeps
    // its value until another item is picked, as no handler is connected yet.
    if (config_.mic_device) {
        mic_box_->setCurrentIndex(item_for(mic_box_, *config_.mic_device, 0));
    }
    connect(mic_box_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_set_microphone));
    mic_card->add_row(new Row(QStringLiteral("Микрофон"), {}, mic_box_));

    auto* gain = new QSlider(Qt::Horizontal);
    gain->setMinimumWidth(GAIN_MIN_WIDTH);
    // The range comes before the connection for a reason: a new slider stands at 0, so a minimum
    // of 10 moves it and emits valueChanged, which would store a gain of 1.0 over the user's own.
    gain->setRange(GAIN_SLIDER_MIN, GAIN_SLIDER_MAX);
    gain->setValue(gain_position(config_.mic_gain));
    // With the slider's default tracking, valueChanged comes at each step of a drag, so the
    // handler runs many times in one movement; it only saves and leaves the microphone open.
    connect(gain, &QSlider::valueChanged, this, _guarded(&SettingsWindow::_set_gain));
    mic_card->add_row(new Row(QStringLiteral("Усиление тихого микрофона"),
                              QStringLiteral("Поднимает громкость записи перед распознаванием"), gain));

    // The switch gets its state through the constructor, before the connection, so showing the
    // stored value does not count as a toggle.
    auto* always_on = new Switch(config_.mic_always_on);
    connect(always_on, &Switch::toggled, this, _guarded(&SettingsWindow::_set_always_on));
    mic_card->add_row(new Row(
        QStringLiteral("Держать микрофон включённым"),
        QStringLiteral("Выключено: микрофон открывается только на время диктовки и сразу закрывается. Включено: "
                       "остаётся открытым - запись начинается мгновенно и захватывает начало фразы, но индикатор "
                       "микрофона в системе горит постоянно"),
        always_on));

    auto* preroll = new Switch(config_.preroll);
    connect(preroll, &Switch::toggled, this, _guarded(&SettingsWindow::_set_preroll));
    mic_card->add_row(new Row(QStringLiteral("Захватывать начало фразы"),
                              QStringLiteral("В запись попадает полсекунды до нажатия - первое слово не теряется. "
                                             "Работает только при включённом микрофоне"),
                              preroll));
    layout->addWidget(mic_card);

    layout->addWidget(new SectionTitle(QStringLiteral("Звук")));
    auto* sound_card = new Card;
    auto* duck = new Switch(config_.duck_playback);
    connect(duck, &Switch::toggled, this, _guarded(&SettingsWindow::_set_duck));
    sound_card->add_row(new Row(QStringLiteral("Приглушать музыку при записи"),
                                QStringLiteral("Громкость системы падает до 10% и возвращается после"), duck));
    auto* effects = new Switch(config_.sound_effects);
    connect(effects, &Switch::toggled, this, _guarded(&SettingsWindow::_set_effects));
    sound_card->add_row(new Row(QStringLiteral("Звуковые сигналы"),
                                QStringLiteral("Короткий сигнал на старте и в конце записи"), effects));
    layout->addWidget(sound_card);
    layout->addStretch(1);
    return scroll;
}

// The index is not needed: the value is the data of the current item, which already is the new one
// when this signal arrives.
void SettingsWindow::_set_microphone(int /*index*/) {
    const QVariant value = mic_box_->currentData();
    // Null data becomes an empty optional, the system default; anything else is the device number
    // as text, such as "3".
    config_.change(
        [&](Config& c) { c.mic_device = value.isNull() ? std::nullopt : std::optional<QString>(value.toString()); });
    // Passing true has the microphone opened again, now on the new device. This call also saves,
    // so no _save() goes before it.
    app_.apply_config(true);
}

void SettingsWindow::_set_gain(int value) {
    // The divisor is a double, so position 25 gives 2.5 and not 2. It is the inverse of
    // gain_position() for each whole position.
    config_.change([&](Config& c) { c.mic_gain = value / GAIN_STEPS_PER_UNIT; });
    _save();
}

void SettingsWindow::_set_always_on(bool on) {
    config_.change([&](Config& c) { c.mic_always_on = on; });
    // The microphone is reopened here because the switch decides whether it stays open between
    // dictations, which a save alone would not bring about.
    app_.apply_config(true);
}

void SettingsWindow::_set_preroll(bool on) {
    config_.change([&](Config& c) { c.preroll = on; });
    app_.apply_config(true);
}

void SettingsWindow::_set_duck(bool on) {
    config_.change([&](Config& c) { c.duck_playback = on; });
    // Saving is enough for this switch and the sound cues: neither needs the microphone reopened
    // or a model loaded.
    _save();
}

void SettingsWindow::_set_effects(bool on) {
    config_.change([&](Config& c) { c.sound_effects = on; });
    _save();
}

// ---- "Распознавание" ---------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_recognition_page() {
    auto [scroll, layout] = page(PAGE_TITLES[4]);
    auto* card = new Card;

    model_box_ = new QComboBox;
    model_box_->setObjectName(QStringLiteral("model"));
    for (const Choice& model : MODEL_CHOICES) {
        model_box_->addItem(model_item_text(model), model.code);
    }
    // An unknown stored model shows as the fallback item but stays in the record, since the
    // handler is connected only on the next line.
    model_box_->setCurrentIndex(item_for(model_box_, config_.model, DEFAULT_MODEL_ITEM));
    connect(model_box_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_set_model));
    card->add_row(new Row(QStringLiteral("Модель"),
                          QStringLiteral("Больше - точнее и медленнее. Скачивается один раз при первом использовании"),
                          model_box_));

    device_box_ = new QComboBox;
    device_box_->setObjectName(QStringLiteral("device"));
    // Probed once, ahead of the loop, so the answer is the same for all the items and the probe is
    // not repeated for each.
    const bool has_gpu = whisper::cuda_available();
    for (const auto& [code, label] : DEVICE_CHOICES) {
        // Without a GPU the "cuda" item is only marked in its label. It stays in the list with its
        // code, so a stored "cuda" is still found and shown instead of falling back to item 0.
        const bool missing = code == QStringLiteral("cuda") && !has_gpu;
        device_box_->addItem(missing ? label + QStringLiteral(" - не найдена") : label, code);
    }
    device_box_->setCurrentIndex(item_for(device_box_, config_.device, 0));
    connect(device_box_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_set_device));
    card->add_row(new Row(QStringLiteral("Где считать"),
                          QStringLiteral("Видеокарта NVIDIA распознаёт в разы быстрее процессора"), device_box_));

    language_box_ = new QComboBox;
    language_box_->setObjectName(QStringLiteral("language"));
    for (const auto& [code, label] : LANGUAGE_CHOICES) {
        language_box_->addItem(label, code);
    }
    language_box_->setCurrentIndex(item_for(language_box_, config_.language, 0));
    connect(language_box_, &QComboBox::currentIndexChanged, this, _guarded(&SettingsWindow::_set_language));
    card->add_row(
        new Row(QStringLiteral("Язык по умолчанию"), QStringLiteral("Режим может задать свой"), language_box_));
    layout->addWidget(card);
    language_note_ = new QLabel(QStringLiteral("Модель parakeet-v3 определяет язык сама: эта настройка для неё не "
                                               "действует"));
    set_role(language_note_, QStringLiteral("languageNote"));
    language_note_->setObjectName(QStringLiteral("rowSubtitle"));
    language_note_->setWordWrap(true);
    layout->addWidget(language_note_);
    // Needs model_box_ filled and language_note_ created, as it reads the one and shows or hides
    // the other. The note must also be in the layout by now: a label shown without a parent would
    // open as a window of its own.
    _show_model_notes();
    // Appends to the same layout, so the place of this call puts the replacements between the
    // language note and the memory section.
    _add_replacements(layout);

    layout->addWidget(new SectionTitle(QStringLiteral("Память")));
    auto* memory_card = new Card;
    auto* unload = new Switch(config_.unload_when_idle);
    connect(unload, &Switch::toggled, this, _guarded(&SettingsWindow::_set_unload));
    memory_card->add_row(new Row(
        QStringLiteral("Освобождать память между диктовками"),
        QStringLiteral("Модель выгружается через %1 мин без работы и возвращается при следующем нажатии. Без этого "
                       "крупная модель держит несколько гигабайт всё время, пока программа открыта")
            .arg(whole_minutes(config_.idle_minutes)),
        unload));
    layout->addWidget(memory_card);

    // Left empty here; refresh_status() gives it its text and its style name, and until this line
    // runs the pointer is null.
    model_status_ = new QLabel;
    set_role(model_status_, QStringLiteral("modelStatus"));
    model_status_->setWordWrap(true);
    layout->addWidget(model_status_);
    layout->addStretch(1);
    return scroll;
}

void SettingsWindow::_set_model(int /*index*/) {
    const QString value = model_box_->currentData().toString();
    config_.change([&](Config& c) { c.model = value; });
    // Comes before apply_config(), which throws when the save fails: the notes then still match
    // the model shown in the box.
    _show_model_notes();
    app_.apply_config();
}

void SettingsWindow::_show_model_notes() {
    // Goes by the item shown in the box, not by the record, so with an unknown stored model the
    // notes follow the fallback item. model_box_ must already exist.
    const bool is_parakeet =
        models::family_of(model_box_->currentData().toString().toStdString()) == models::Family::Parakeet;
    for (QLabel* note : {language_note_, vocabulary_note_}) {
        // Each note belongs to a different page, and its pointer is null until that page is built;
        // a missing one is skipped.
        if (note != nullptr) {
            note->setVisible(is_parakeet);
        }
    }
}

void SettingsWindow::_set_device(int /*index*/) {
    // Takes the item's code, not its label, which may carry the "не найдена" mark.
    const QString value = device_box_->currentData().toString();
    config_.change([&](Config& c) { c.device = value; });
    app_.apply_config();
}

void SettingsWindow::_set_language(int /*index*/) {
    const QString value = language_box_->currentData().toString();
    config_.change([&](Config& c) { c.language = value; });
    _save();
}

void SettingsWindow::_set_unload(bool on) {
    // The record changes first because restart_idle_timer() does nothing while unloading is off.
    // If the save then throws, the timer and the engine are left as they were, though the record
    // already holds the new value.
    config_.change([&](Config& c) { c.unload_when_idle = on; });
    _save();
    if (on) {
        app_.restart_idle_timer();
    } else {
        // The timer stops before the load starts, so that it cannot run out and unload the model
        // just asked for. The load is needed because an idle spell may already have unloaded it.
        app_.stop_idle_timer();
        app_.reload_engine();
    }
}

// ---- "О программе" -----------------------------------------------------------------------------------------------

QWidget* SettingsWindow::_about_page() {
    auto [scroll, layout] = page(PAGE_TITLES[5]);
    // Native separators are for display only; _open_folder() asks for the folder again and uses it
    // unconverted.
    const QString folder = QDir::toNativeSeparators(config_dir());
    // Each placeholder is filled within its own paragraph before the join, so a folder name that
    // itself contains "%1" is shown unchanged.
    auto* about = new QLabel(QStringList{
        system_words(platform::system_kind()).about_title.arg(QString::fromUtf8(VERSION)),
        QStringLiteral("Нажми назначенную кнопку, говори, нажми ещё раз - текст появится в том окне, где стоит "
                       "курсор. Распознавание идёт на этом компьютере: без интернета и без отправки записи "
                       "куда-либо."),
        QStringLiteral("Причёсывание текста - единственное, что может выйти наружу: к облачному провайдеру, если на "
                       "странице «Режимы» введён ключ API, или к своему серверу по его адресу. Со своим сервером "
                       "по локальному адресу (127.0.0.1, localhost) ничего не покидает компьютер."),
        QStringLiteral("Настройки и журнал: %1").arg(folder),
    }
                                 .join(QStringLiteral("\n\n")));
    // Plain text: a folder name with "<" or "&" must show as it is.
    about->setTextFormat(Qt::PlainText);
    about->setWordWrap(true);
    layout->addWidget(about);

    layout->addWidget(new SectionTitle(QStringLiteral("Автор")));
    auto* card = new Card;
    // The one call with three arguments replaces all the markers in a single pass. Chained calls
    // would take a percent sequence inside the address, such as "%20", for a marker. Escaping
    // keeps quotes, "<" and "&" in the values from breaking the markup.
    auto* author = new QLabel(QStringLiteral("<b>%1</b><br><a href=\"%2\" style=\"color: #6aa6ff;\">%3</a>")
                                  .arg(QString::fromUtf8(AUTHOR_NAME).toHtmlEscaped(),
                                       QString::fromUtf8(AUTHOR_URL).toHtmlEscaped(),
                                       QString::fromUtf8(AUTHOR_LINK_TEXT).toHtmlEscaped()));
    author->setTextFormat(Qt::RichText);
    // Makes the label open the link in the browser itself; otherwise it would only emit
    // linkActivated, to which nothing is connected here.
    author->setOpenExternalLinks(true);
    card->add_row(
        new Row(QStringLiteral("Разработка"), QStringLiteral("Программа сделана и поддерживается автором"), author));
    layout->addWidget(card);

    layout->addSpacing(BUTTON_GAP);
    auto* open = new QPushButton(QStringLiteral("Открыть папку с настройками"));
    // clicked carries a bool that the handler does not take; Qt lets a connected function accept
    // fewer arguments than the signal sends.
    connect(open, &QPushButton::clicked, this, _guarded(&SettingsWindow::_open_folder));
    layout->addWidget(open, 0, Qt::AlignLeft);
    layout->addStretch(1);
    return scroll;
}

void SettingsWindow::_open_folder() {
    // The file manager through the system's own opener (ShellExecute on Windows, xdg-open on Linux). The folder
    // is made first: before the first save or log line it may not exist yet, and an empty folder is the answer.
    const QString folder = config_dir();
    QDir().mkpath(folder);
    // An empty string means success. Any other text becomes the exception's message, which
    // _guarded() turns into a crash report instead of letting it reach Qt's event loop.
    if (const std::string failure = platform::open_folder(to_fs(folder)); !failure.empty()) {
        throw OpenFolderError(failure);
    }
}

// ---- "Замены" (on the "Распознавание" page) ----------------------------------------------------------------------

namespace {

QString cell_text(const QTableWidget* table, int row, int column) {
    // A cell that never received an item gives null, which counts as empty. Trimming makes a cell
    // of spaces blank as well, while the table keeps the text as typed.
    const QTableWidgetItem* item = table->item(row, column);
    return item == nullptr ? QString() : item->text().trimmed();
}

void append_replacement_row(QTableWidget* table, const QString& from, const QString& to) {
    const int row = table->rowCount();
    // insertRow() creates the row without items, so both cells are set here; the table owns them
    // from then on. Each setItem() emits itemChanged, so once the table is connected a caller must
    // block its signals.
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(from));
    table->setItem(row, 1, new QTableWidgetItem(to));
}

} // namespace

void SettingsWindow::_add_replacements(QVBoxLayout* layout) {
    layout->addWidget(new SectionTitle(QStringLiteral("Замены")));
    auto* hint = new QLabel(QStringLiteral("Слова, которые распознавание пишет не так: слева - как слышится, справа - "
                                           "как писать. Совпадают целые слова без учёта регистра; слова из "
                                           "«Пишется» подсказываются модели, как словарь."));
    hint->setObjectName(QStringLiteral("rowSubtitle"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    // Column 0 is what is heard and column 1 what is written; cell_text() and its callers rely on
    // this order.
    replacements_table_ = new QTableWidget(0, 2);
    replacements_table_->setObjectName(QStringLiteral("replacements"));
    replacements_table_->setHorizontalHeaderLabels({QStringLiteral("Слышится"), QStringLiteral("Пишется")});
    replacements_table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    replacements_table_->verticalHeader()->hide();
    replacements_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    replacements_table_->setEditTriggers(QAbstractItemView::AllEditTriggers);
    replacements_table_->setFixedHeight(REPLACEMENTS_HEIGHT);
    for (const Replacement& r : config_.replacements) {
        append_replacement_row(replacements_table_, r.from, r.to);
    }
    // With no stored replacements the table still has zero rows here, and this call adds the first
    // one to type into.
    _keep_empty_replacement_row();
    // Connected once the table is filled, so that building the page writes nothing.
    connect(replacements_table_, &QTableWidget::itemChanged, this, _guarded(&SettingsWindow::_save_replacements));
    layout->addWidget(replacements_table_);

    replacements_note_ = new QLabel;
    set_role(replacements_note_, QStringLiteral("replacementsNote"));
    replacements_note_->setObjectName(QStringLiteral("statusBad"));
    replacements_note_->setWordWrap(true);
    // Hidden until _save_replacements() finds a row to refuse; a later save without refused rows
    // hides it again.
    replacements_note_->hide();
    layout->addWidget(replacements_note_);

    auto* remove = new QPushButton(QStringLiteral("Удалить замену"));
    remove->setObjectName(QStringLiteral("removeReplacement"));
    connect(remove, &QPushButton::clicked, this, _guarded(&SettingsWindow::_remove_replacement));
    layout->addWidget(remove, 0, Qt::AlignLeft);
}

void SettingsWindow::_keep_empty_replacement_row() {
    const int last = replacements_table_->rowCount() - 1;
    // A table without rows comes first in the test: last is then -1 and there is no row to look
    // at. Text in either cell is enough to call for a new row, even if that row is going to be
    // refused.
    if (last < 0 || !cell_text(replacements_table_, last, 0).isEmpty() ||
        !cell_text(replacements_table_, last, 1).isEmpty()) {
        // Without the blocker the new cells would emit itemChanged and start _save_replacements()
        // again inside the one that called here. The view still draws the row, as it learns of it
        // from the table's model, whose signals are not blocked.
        const QSignalBlocker quiet(replacements_table_);
        append_replacement_row(replacements_table_, QString(), QString());
    }
}

void SettingsWindow::_save_replacements() {
    std::vector<Replacement> pairs;
    QStringList refused;
    for (int row = 0; row < replacements_table_->rowCount(); ++row) {
        const QString from = cell_text(replacements_table_, row, 0);
        const QString to = cell_text(replacements_table_, row, 1);
        // Rows ("гит", "git"), ("", "Qt") and ("", "") store one pair, refuse row 2 and skip the
        // last. A row with only the left cell filled is stored with an empty replacement. Row
        // numbers in the note count from 1.
        if (!from.isEmpty()) {
            pairs.push_back({from, to});
        } else if (!to.isEmpty()) {
            refused << QString::number(row + 1);
        }
    }
    // The spare row and the note are brought up to date before the save, so they are right even
    // when it throws.
    _keep_empty_replacement_row();
    replacements_note_->setText(
        refused.isEmpty() ? QString()
                          : QStringLiteral("Пустое «Слышится» - замена не сохранена (%1 %2)")
                                .arg(refused.size() == 1 ? QStringLiteral("строка") : QStringLiteral("строки"),
                                     refused.join(QStringLiteral(", "))));
    replacements_note_->setVisible(!refused.isEmpty());
    // The pairs are moved into the record, so the vector must not be read after this line.
    config_.change([&](Config& c) { c.replacements = std::move(pairs); });
    _save();
}

void SettingsWindow::_remove_replacement() {
    const int row = replacements_table_->currentRow();
    // The row is -1 when no cell is current. The last row is the spare one for the next pair, and
    // taking it away would only make the save below add it again.
    if (row < 0 || row == replacements_table_->rowCount() - 1) {
        return;
    }
    {
        // The blocker lives only in this inner block, so the removal itself starts no save and
        // signals work again before the single explicit save below.
        const QSignalBlocker quiet(replacements_table_);
        replacements_table_->removeRow(row);
    }
    // Reading the table anew also renumbers the note: a refused row 3 is named as row 2 once a row
    // above it is gone.
    _save_replacements();
}

} // namespace sayquill
