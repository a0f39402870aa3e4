// SPDX-License-Identifier: MIT
// The spare-key allocator of the X11 injector: which characters share a run, which slots they take, and which
// slots stay put while the target may still be reading keys typed with them.
#include "platform/x11/spare_keys_x11.h"

#include <gtest/gtest.h>
#include <string>

namespace sayquill::platform::x11 {
namespace {

using Held = SpareKeysX11::Held;

// ASCII letters stand for the layout's own keys; everything else needs a spare key.
bool latin(char32_t c) {
    return c < 0x80;
}

// Types a run as the injector does: assigns its characters, then presses each of them.
std::map<std::uint8_t, Held> type_run(SpareKeysX11& keys, std::u32string_view text, std::size_t begin,
                                      std::size_t end) {
    const SpareKeysX11::Run run = keys.fit(text, begin, latin);
    EXPECT_EQ(run.end, end);
    auto changed = keys.assign(run.wanted);
    for (std::size_t i = begin; i < run.end; ++i) {
        if (!latin(text[i])) {
            EXPECT_TRUE(keys.place_of(text[i]).has_value()) << "typed characters have a key";
            keys.typed(text[i]);
        }
    }
    return changed;
}

TEST(SpareKeysX11, PlainSlotsOfEveryKeyFillBeforeAnyShiftedOne) {
    SpareKeysX11 keys;
    keys.start({200, 201}, {});
    const std::u32string text = U"жaзиk";
    const auto changed = type_run(keys, text, 0, text.size());
    EXPECT_EQ(changed, (std::map<std::uint8_t, Held>{{200, {U'ж', U'и'}}, {201, {U'з', 0}}}));
    EXPECT_EQ(keys.place_of(U'ж'), (KeyPlace{200, 0}));
    EXPECT_EQ(keys.place_of(U'з'), (KeyPlace{201, 0}));
    EXPECT_EQ(keys.place_of(U'и'), (KeyPlace{200, 1}));
    EXPECT_FALSE(keys.place_of(U'a').has_value()) << "a character of the layout takes no spare key";
}

TEST(SpareKeysX11, ARunEndsWhereTheSlotsRunOutAndRepeatsNeedNoNewSlot) {
    SpareKeysX11 keys;
    keys.start({200}, {});
    const std::u32string text = U"жзжжзи";
    EXPECT_EQ(keys.fit(text, 0, latin).end, 5U) << "two slots hold ж and з however often they come";
    EXPECT_EQ(keys.fit(text, 0, latin).wanted, (std::set<char32_t>{U'ж', U'з'}));
}

TEST(SpareKeysX11, CharactersTypedSinceTheLastWaitKeepTheirKeysAcrossRemaps) {
    SpareKeysX11 keys;
    keys.start({200}, {});
    const std::u32string text = U"жзи";
    type_run(keys, text, 0, 2);
    // Both slots hold characters in flight: the next character must wait for the target.
    EXPECT_EQ(keys.fit(text, 2, latin).end, 2U);
    EXPECT_TRUE(keys.assign({U'и'}).empty()) << "no slot of a character in flight is taken";
    keys.settled();
    const auto changed = type_run(keys, text, 2, 3);
    EXPECT_EQ(changed, (std::map<std::uint8_t, Held>{{200, {U'и', U'з'}}}));
    EXPECT_FALSE(keys.place_of(U'ж').has_value());
}

TEST(SpareKeysX11, ASlotFreeOfFlightIsReusedWhileTheOthersStay) {
    SpareKeysX11 keys;
    keys.start({200, 201}, {});
    const std::u32string first = U"жз";
    type_run(keys, first, 0, 2);
    keys.settled();
    const std::u32string second = U"иж"; // ж is wanted again: its slot is pinned; и takes a free slot
    const auto changed = type_run(keys, second, 0, 2);
    EXPECT_EQ(changed, (std::map<std::uint8_t, Held>{{200, {U'ж', U'и'}}}));
    EXPECT_EQ(keys.place_of(U'ж'), (KeyPlace{200, 0}));
    EXPECT_EQ(keys.place_of(U'з'), (KeyPlace{201, 0}));
    // Now ж and и are in flight: new characters take the empty slot and з's, never theirs.
    const std::u32string third = U"йкл";
    const SpareKeysX11::Run run = keys.fit(third, 0, latin);
    EXPECT_EQ(run.end, 2U);
    EXPECT_EQ(keys.assign(run.wanted), (std::map<std::uint8_t, Held>{{201, {U'к', U'й'}}}));
    EXPECT_EQ(keys.place_of(U'ж'), (KeyPlace{200, 0}));
    EXPECT_EQ(keys.place_of(U'и'), (KeyPlace{200, 1}));
    EXPECT_FALSE(keys.place_of(U'з').has_value());
}

TEST(SpareKeysX11, WhatAnEarlierTextLeftIsReusedWithoutARemap) {
    SpareKeysX11 keys;
    keys.start({200, 201}, {{201, {U'ж', U'з'}}});
    const std::u32string text = U"зж";
    EXPECT_TRUE(type_run(keys, text, 0, 2).empty());
    EXPECT_EQ(keys.place_of(U'з'), (KeyPlace{201, 1}));
}

TEST(SpareKeysX11, NoSpareKeyFitsNothing) {
    SpareKeysX11 keys;
    keys.start({}, {});
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(keys.fit(U"ж", 0, latin).end, 0U);
    EXPECT_EQ(keys.fit(U"ab", 0, latin).end, 2U) << "characters of the layout always fit";
}

} // namespace
} // namespace sayquill::platform::x11
