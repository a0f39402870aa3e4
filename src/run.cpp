// SPDX-License-Identifier: MIT
// Process entry: `--worker` as the first argument makes this the recognition process, `--transcribe` a one-file
// transcription on the command line, `--action` a request to the running copy, else the tray application.
#include "app/main.h"
#include "app/single_instance.h"
#include "app/transcribe_cli.h"
#include "platform/paths.h"
#include "speech/whisper_model.h"
#include "speech/worker.h"

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // Inherited by the recognition process that the application and `--transcribe` start.
    sayquill::whisper::prefer_passive_waits();
    const std::string_view role = argc >= 2 ? argv[1] : "";
    if (role != "--worker" && role != "--transcribe" && role != "--action") {
        return sayquill::main(argc, argv);
    }
    // The role's own arguments in UTF-8 (on Windows argv is in the code page).
    const auto all = sayquill::platform::command_arguments(argc, argv);
    const std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
    if (role == "--worker") {
        // No crash reports, no Qt application and no log in this role.
        return sayquill::worker::main(args);
    }
    if (role == "--action") {
        return sayquill::action_main(args);
    }
    return sayquill::transcribe_cli::main(args, argv[0]);
}
