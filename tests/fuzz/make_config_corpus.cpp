// SPDX-License-Identifier: MIT
// Writes the seed inputs for the settings fuzzer: the default file, every member with every wrong JSON type,
// truncations, encodings and nesting that a damaged or hand-edited file may hold.
#include "config/config.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void put(const std::filesystem::path& dir, int& n, const std::string& bytes) {
    std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_config_corpus <folder>\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    int n = 0;
    sayquill::Config cfg;
    cfg.vocabulary = {QStringLiteral("слово"), QStringLiteral("word")};
    cfg.mic_device = QStringLiteral("2");
    cfg.modes.push_back(sayquill::Mode{});
    cfg.replacements = {{QStringLiteral("джейсон"), QStringLiteral("JSON")}};
    const std::string full = cfg.to_bytes();
    put(dir, n, full);
    put(dir, n, "\xEF\xBB\xBF" + full);
    for (std::size_t cut = 1; cut < full.size(); cut += 97) {
        put(dir, n, full.substr(0, cut));
    }
    const std::vector<std::string> members = {
        "model",         "device",        "language",     "vocabulary",       "mic_device",   "mic_gain",
        "mic_always_on", "duck_playback", "duck_to",      "preroll",          "preroll_sec",  "sound_effects",
        "min_sec",       "max_sec",       "autostart",    "unload_when_idle", "idle_minutes", "shortcuts",
        "modes",         "active_mode",   "llm_provider", "llm_api_key",      "replacements"};
    const std::vector<std::string> values = {
        "null",
        "true",
        "false",
        "0",
        "1",
        "-1",
        "1.0",
        "1.5",
        "1e999",
        "-1e999",
        "18446744073709551616",
        "9223372036854775807",
        "-9223372036854775808",
        "\"\"",
        "\"ё\"",
        R"("\u0000")",
        "[]",
        "{}",
        "[1, \"a\", null]",
        "[{}]",
        "[[[[[]]]]]",
        "{\"dictate\": 5}",
        R"({"dictate": {"mouse_button": "x2", "modifiers": ["alt"]}})",
        R"([{"name": 1, "shortcut": {"key": "d", "modifiers": "ctrl"}}])",
        "[{\"from\": \"а\", \"to\": 1}, {\"from\": \" \", \"to\": \"b\"}, {\"to\": \"c\"}]"};
    for (const auto& m : members) {
        for (const auto& v : values) {
            put(dir, n, std::string("{\"").append(m).append("\": ").append(v).append("}"));
        }
    }
    put(dir, n, std::string(2000, '[') + std::string(2000, ']'));
    put(dir, n, "{\"model\": \"\xC3\x28\"}");
    put(dir, n, R"({"model": "\ud800"})");
    put(dir, n, std::string("\x00\xFF\xFE{", 4));
    put(dir, n, "[]");
    put(dir, n, "42");
    std::printf("wrote %d seeds to %s\n", n, dir.string().c_str());
    return 0;
}
