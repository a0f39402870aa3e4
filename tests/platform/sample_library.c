/* SPDX-License-Identifier: MIT */
/* A library for the tests of opening one by path: one exported function, nothing it needs beyond the C runtime. */
#ifdef _WIN32
#define SAYQUILL_EXPORT __declspec(dllexport)
#else
#define SAYQUILL_EXPORT __attribute__((visibility("default")))
#endif

SAYQUILL_EXPORT int sayquill_sample_answer(void);

int sayquill_sample_answer(void) {
    return 42;
}
