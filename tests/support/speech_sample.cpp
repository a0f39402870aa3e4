// SPDX-License-Identifier: MIT
#include "support/speech_sample.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

namespace sayquill::test {
namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// espeak-ng's own WAV (22.05 kHz), made once; removed when the process ends.
const std::filesystem::path& source() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("sayquill-speech-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(
                std::filesystem::temp_directory_path() / ("sayquill-speech-" + std::to_string(::getpid())), ec);
        });
        auto wav = dir / "espeak.wav";
        const std::string make =
            "espeak-ng -v ru -w " + quoted(wav.string()) + " 'Проверка, раз, два, три.' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::filesystem::remove(wav);
        }
        return wav;
    }();
    return path;
}

} // namespace

bool write_speech(const std::string& path, const std::vector<std::string>& sox_options) {
    if (!std::filesystem::exists(source())) {
        return false;
    }
    std::string cmd = "sox " + quoted(source().string());
    for (const auto& o : sox_options) {
        cmd += " " + quoted(o);
    }
    cmd += " " + quoted(path);
    return std::system(cmd.c_str()) == 0;
}

const std::vector<float>& speech_samples() {
    static const std::vector<float> samples = [] {
        const auto raw = source().parent_path() / "speech.f32";
        return write_speech(raw.string(), {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1"})
                   ? read_raw_floats(raw.string())
                   : std::vector<float>{};
    }();
    return samples;
}

std::vector<float> spoken_sentence(const std::string& text) {
    static int count = 0;
    const auto dir = source().parent_path();
    std::filesystem::create_directories(dir);
    const std::string stem = (dir / ("sentence" + std::to_string(++count))).string();
    const std::string make = "espeak-ng -v ru -w " + quoted(stem + ".wav") + " " + quoted(text) +
                             " >/dev/null 2>&1 && sox " + quoted(stem + ".wav") +
                             " -t raw -e floating-point -b 32 -r 16000 -c 1 " + quoted(stem + ".f32") +
                             " silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse";
    return std::system(make.c_str()) == 0 ? read_raw_floats(stem + ".f32") : std::vector<float>{};
}

namespace {

const std::array<const char*, 26> SENTENCES{
    "Сегодня утром мы обсуждали план работы на неделю.",
    "Первым делом нужно проверить отчёт бухгалтерии.",
    "Потом позвоните поставщику и уточните сроки доставки.",
    "Договор с новым клиентом лежит у юриста.",
    "Встреча с командой перенесена на четверг.",
    "В пятницу мы подводим итоги квартала.",
    "Не забудьте заказать билеты на конференцию.",
    "Презентацию надо закончить до среды.",
    "Отдел продаж ждёт обновлённые цены.",
    "Склад просит прислать список остатков.",
    "Новый сотрудник выходит в понедельник.",
    "Ему понадобится ноутбук и пропуск.",
    "Бюджет на рекламу утверждён без изменений.",
    "Сайт компании обновят к концу месяца.",
    "Вопросы по отпуску решает отдел кадров.",
    "Ремонт в переговорной начнётся в субботу.",
    "Все документы храните в общей папке.",
    "Курьер привезёт образцы ткани после обеда.",
    "Бухгалтерия просит сдать чеки до двадцатого числа.",
    "Мы переходим на новую систему учёта заказов.",
    "Обучение для менеджеров пройдёт в учебном центре.",
    "Проверьте, пожалуйста, адрес доставки в накладной.",
    "Клиент из Казани хочет увеличить объём поставок.",
    "Старый принтер пора списать и заменить.",
    "Отчёт о продажах я пришлю вечером.",
    "На этом у меня пока всё, спасибо.",
};

Dictation make_dictation(double seconds, bool long_pauses) {
    constexpr std::size_t RATE = 16000;
    Dictation d;
    double since_pause = 0;
    for (const char* text : SENTENCES) {
        if (static_cast<double>(d.samples.size()) >= seconds * RATE) {
            break;
        }
        std::vector<float> s = spoken_sentence(text);
        if (s.empty()) {
            return {};
        }
        d.samples.insert(d.samples.end(), s.begin(), s.end());
        since_pause += static_cast<double>(s.size()) / RATE;
        const bool is_long = long_pauses && since_pause >= 22.0;
        d.samples.insert(d.samples.end(), is_long ? RATE * 3 / 2 : RATE * 2 / 5, 0.0f);
        if (is_long) {
            ++d.long_pauses;
            since_pause = 0;
        }
        d.sentences.push_back(std::move(s));
    }
    return d;
}

} // namespace

const Dictation& dictation(double seconds, bool long_pauses) {
    static std::mutex m;
    static std::map<std::pair<double, bool>, Dictation> made;
    const std::scoped_lock hold(m);
    auto [at, is_new] = made.try_emplace({seconds, long_pauses});
    if (is_new) {
        at->second = make_dictation(seconds, long_pauses);
    }
    return at->second;
}

} // namespace sayquill::test
