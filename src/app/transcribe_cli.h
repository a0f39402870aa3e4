// SPDX-License-Identifier: MIT
// `sayquill --transcribe FILE [--model NAME|PATH] [--device auto|cpu|cuda] [--language CODE]`.
#pragma once

#include <string>
#include <vector>

namespace sayquill::transcribe_cli {

/// Transcribes an audio file through the engine, the recognition process and its channel, as a dictation does,
/// and prints the text on standard output (0), or a clear error on standard error (1; 2 for a wrong command
/// line). A model not yet on the machine is downloaded first, its progress on standard error (one line rewritten
/// in place on a terminal, whole lines otherwise). `args` are those after "--transcribe", in UTF-8; `program` is
/// the process's argv[0]. Thread: the process's main thread.
int main(const std::vector<std::string>& args, char* program);

} // namespace sayquill::transcribe_cli
