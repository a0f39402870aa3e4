// SPDX-License-Identifier: MIT
// The requests between copies of the program: command names and frames, every byte untrusted.
#include "app/instance_protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sayquill::instance {
namespace {

std::vector<std::byte> bytes(const std::string& s) {
    std::vector<std::byte> out;
    for (const char c : s) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

Request dictation(ActionKind kind, std::size_t mode = 0) {
    return Request{RequestKind::Dictation, Action{kind, mode, false}};
}

enum class Outcome { Incomplete, Taken, Refused };

struct FrameCase {
    const char* name;
    std::string wire;
    Outcome outcome;
    Request expected{};
};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, ParseAsExpected) {
    const FrameCase& c = GetParam();
    const auto wire = bytes(c.wire);
    switch (c.outcome) {
    case Outcome::Incomplete:
        EXPECT_EQ(parse_frame(wire), std::nullopt);
        break;
    case Outcome::Taken:
        EXPECT_EQ(parse_frame(wire), std::optional(c.expected));
        break;
    case Outcome::Refused:
        EXPECT_THROW((void)parse_frame(wire), RequestError);
        break;
    }
}

const std::string OVER_THE_CAP(MAX_REQUEST_BYTES + 1, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(
        FrameCase{"nothing", "", Outcome::Incomplete},
        FrameCase{"half_a_length", std::string(1, '\0'), Outcome::Incomplete},
        FrameCase{"truncated_text", encode_frame("dictate").substr(0, 5), Outcome::Incomplete},
        FrameCase{"dictate", encode_frame("dictate"), Outcome::Taken, dictation(ActionKind::Dictate)},
        FrameCase{"cancel", encode_frame("cancel"), Outcome::Taken, dictation(ActionKind::Cancel)},
        FrameCase{"submit", encode_frame("submit"), Outcome::Taken, dictation(ActionKind::Submit)},
        FrameCase{"toggle_is_the_on_off_switch", encode_frame("toggle"), Outcome::Taken,
                  dictation(ActionKind::Enabled)},
        FrameCase{"edit_of_the_selection", encode_frame("edit"), Outcome::Taken, dictation(ActionKind::Edit)},
        FrameCase{"mode_counts_from_one", encode_frame("mode:1"), Outcome::Taken, dictation(ActionKind::Mode, 0)},
        FrameCase{"mode_twelve", encode_frame("mode:12"), Outcome::Taken, dictation(ActionKind::Mode, 11)},
        FrameCase{"settings", encode_frame("settings"), Outcome::Taken, Request{RequestKind::ShowSettings, {}}},
        FrameCase{"second_start", encode_frame(SECOND_START), Outcome::Taken, Request{RequestKind::SecondStart, {}}},
        FrameCase{"mode_zero", encode_frame("mode:0"), Outcome::Refused},
        FrameCase{"mode_without_number", encode_frame("mode:"), Outcome::Refused},
        FrameCase{"mode_with_sign", encode_frame("mode:+1"), Outcome::Refused},
        FrameCase{"mode_too_long", encode_frame("mode:99999999999999999999"), Outcome::Refused},
        FrameCase{"hooks_name_is_not_a_command", encode_frame("enabled"), Outcome::Refused},
        FrameCase{"release_is_not_a_command", encode_frame("release:dictate"), Outcome::Refused},
        FrameCase{"unknown", encode_frame("format c:"), Outcome::Refused},
        FrameCase{"trailing_nul", encode_frame(std::string("dictate\0", 8)), Outcome::Refused},
        FrameCase{"empty_text", encode_frame(""), Outcome::Refused},
        FrameCase{"bytes_after_the_frame", encode_frame("dictate") + "x", Outcome::Refused},
        FrameCase{"length_over_the_cap_refused_before_the_text", std::string("\x01\x01", 2), Outcome::Refused},
        FrameCase{"largest_length", std::string("\xff\xff", 2), Outcome::Refused},
        FrameCase{"text_over_the_cap", encode_frame(OVER_THE_CAP), Outcome::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frames, CommandNamesListEveryCommand) {
    const std::string names = command_names();
    for (const char* name : {"dictate", "cancel", "submit", "toggle", "edit", "mode:N", "settings"}) {
        EXPECT_NE(names.find(name), std::string::npos) << name;
    }
}

} // namespace
} // namespace sayquill::instance
