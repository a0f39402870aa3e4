// SPDX-License-Identifier: MIT
// Slot choice for the characters typed through spare keys.
#include "platform/x11/spare_keys_x11.h"

namespace sayquill::platform::x11 {

void SpareKeysX11::start(std::vector<std::uint8_t> keys, const std::map<std::uint8_t, Held>& kept) {
    keys_ = std::move(keys);
    // Texts are seconds apart: whatever the target still had to handle of the last one is long done.
    in_flight_.clear();
    mapped_.clear();
    slots_.assign(keys_.size() * 2, 0);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (auto our = kept.find(keys_[i]); our != kept.end()) {
            slots_[i] = our->second.first;
            slots_[i + keys_.size()] = our->second.second;
            if (our->second.first != 0) {
                mapped_[our->second.first] = KeyPlace{keys_[i], 0};
            }
            if (our->second.second != 0) {
                mapped_[our->second.second] = KeyPlace{keys_[i], 1};
            }
        }
    }
}

SpareKeysX11::Run SpareKeysX11::fit(std::u32string_view text, std::size_t begin,
                                    const std::function<bool(char32_t)>& is_direct) const {
    std::size_t room = 0;
    for (const char32_t c : slots_) {
        room += (c == 0 || !in_flight_.contains(c)) ? 1 : 0;
    }
    Run run;
    std::size_t demand = 0;
    run.end = begin;
    for (; run.end < text.size(); ++run.end) {
        const char32_t c = text[run.end];
        if (is_direct(c) || run.wanted.contains(c)) {
            continue;
        }
        const bool is_mapped = mapped_.contains(c);
        const std::size_t need = demand + (is_mapped ? 0 : 1);
        // A mapped character that is wanted again pins its slot.
        const std::size_t left = room - (is_mapped && !in_flight_.contains(c) ? 1 : 0);
        if (need > left) {
            break;
        }
        demand = need;
        room = left;
        run.wanted.insert(c);
    }
    return run;
}

std::map<std::uint8_t, SpareKeysX11::Held> SpareKeysX11::assign(const std::set<char32_t>& wanted) {
    std::set<std::size_t> changed;
    for (const char32_t c : wanted) {
        if (mapped_.contains(c)) {
            continue;
        }
        std::size_t slot = slots_.size();
        for (std::size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i) {
            slot = slots_[i] == 0 ? i : slot;
        }
        for (std::size_t i = 0; i < slots_.size() && slot == slots_.size(); ++i) {
            slot = !wanted.contains(slots_[i]) && !in_flight_.contains(slots_[i]) ? i : slot;
        }
        if (slot == slots_.size()) {
            continue;
        }
        if (slots_[slot] != 0) {
            mapped_.erase(slots_[slot]);
        }
        slots_[slot] = c;
        mapped_[c] = KeyPlace{keys_[slot % keys_.size()], static_cast<int>(slot / keys_.size())};
        changed.insert(slot % keys_.size());
    }
    std::map<std::uint8_t, Held> out;
    for (const std::size_t key : changed) {
        out[keys_[key]] = {slots_[key], slots_[key + keys_.size()]};
    }
    return out;
}

std::optional<KeyPlace> SpareKeysX11::place_of(char32_t c) const {
    if (auto it = mapped_.find(c); it != mapped_.end()) {
        return it->second;
    }
    return std::nullopt;
}

void SpareKeysX11::typed(char32_t c) {
    in_flight_.insert(c);
}

void SpareKeysX11::settled() {
    in_flight_.clear();
}

} // namespace sayquill::platform::x11
