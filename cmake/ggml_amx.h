/* Forced into the compilation of ggml's AMX variant of its CPU backend.
   GCC 12's _tile_loadconfig tells the compiler that ldtilecfg reads 8 bytes of the 64-byte tile configuration, so
   the stores that fill in the rest are dropped and the first tile load faults. Its tile loads and stores name no
   memory at all and pass the stride as a `long`, which is 32 bits on Windows. The replacements below read the whole
   record, take a 64-bit stride and tell the compiler that memory is read and written. */
#ifndef SAYQUILL_GGML_AMX_H
#define SAYQUILL_GGML_AMX_H

#include <immintrin.h>

#undef _tile_loadconfig
#undef _tile_loadd
#undef _tile_stream_loadd
#undef _tile_stored

typedef struct {
    unsigned char bytes[64];
} sayquill_tile_config;

#define _tile_loadconfig(config) \
    __asm__ volatile("ldtilecfg %0" ::"m"(*(const sayquill_tile_config*)(const void*)(config)))

/* One macro level more than the operation's: a register named by a macro (TMM0) is expanded before it is pasted. */
#define sayquill_tile_load(op, dst, base, stride)                                                                   \
    __asm__ volatile("{" op "\t(%0,%1,1), %%tmm" #dst "|" op "\t%%tmm" #dst ", [%0+%1*1]}" ::"r"((const void*)(base)), \
                     "r"((long long)(stride))                                                                       \
                     : "memory")
#define sayquill_tile_store(src, base, stride)                                                                      \
    __asm__ volatile("{tilestored\t%%tmm" #src ", (%0,%1,1)|tilestored\t[%0+%1*1], %%tmm" #src "}" ::"r"((void*)(base)), \
                     "r"((long long)(stride))                                                                       \
                     : "memory")
#define _tile_loadd(dst, base, stride) sayquill_tile_load("tileloadd", dst, base, stride)
#define _tile_stream_loadd(dst, base, stride) sayquill_tile_load("tileloaddt1", dst, base, stride)
#define _tile_stored(src, base, stride) sayquill_tile_store(src, base, stride)

#endif
