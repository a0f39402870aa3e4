/* Forced into ggml-cpu's C sources in MinGW builds: mingw-w64 10 (Debian 12) lacks the thread power-throttling
   record that ggml fills in to keep Windows 11 from parking its threads on a few cores. */
#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
typedef struct _THREAD_POWER_THROTTLING_STATE {
    unsigned long Version;
    unsigned long ControlMask;
    unsigned long StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif
