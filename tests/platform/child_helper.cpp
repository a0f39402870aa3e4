// SPDX-License-Identifier: MIT
// A child for the process tests: "exit N" ends with N, "sleep" waits a minute, "args ..." checks that tricky
// arguments arrived unchanged (0) or not (1).
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "args") {
        const char* expected[] = {"a b", "c\"d", "e\\", "", "f\\\\\"g"};
        if (argc != 2 + 5) {
            return 1;
        }
        for (int i = 0; i < 5; ++i) {
            if (std::string(argv[2 + i]) != expected[i]) {
                return 1;
            }
        }
        return 0;
    }
    return 2;
}
