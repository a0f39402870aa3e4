// SPDX-License-Identifier: MIT
// Process entry: `--worker` as the first argument makes this the recognition process, `--transcribe` a one-file
// transcription on the command line, else the tray application.
#include "app/main.h"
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
    if (argc >= 2 && std::string_view(argv[1]) == "--worker") {
        const auto args = sayquill::platform::command_arguments(argc, argv);
        // No crash reports, no Qt application and no log in this role.
        return sayquill::worker::main(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--transcribe") {
        return sayquill::transcribe_cli::main(argc, argv);
    }
    return sayquill::main(argc, argv);
}
