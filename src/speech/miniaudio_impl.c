/* SPDX-License-Identifier: MIT */
/* The decoders of miniaudio and stb_vorbis, as whisper.cpp's examples carry them: file reading only. */
/* The macros below are the two libraries' own switches, and both ship as .c-style single files to include: the
   naming rule and the include check speak of our code, not of theirs. */
/* NOLINTBEGIN(readability-identifier-naming, bugprone-suspicious-include) */
#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.c"

#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

/* stb_vorbis sizes its tables as the file says: a codebook may claim 2^24 entries, and building their Huffman
   tables kept it busy for minutes on a 4 KB file (found by fuzzing). Real encoders write tables of a few kilobytes,
   so a larger single allocation fails and stb_vorbis reports the file as damaged. */
#include <stdlib.h>
#define SAYQUILL_VORBIS_MAX_ALLOCATION (1024u * 1024u)
#define malloc(size) ((size_t)(size) > SAYQUILL_VORBIS_MAX_ALLOCATION ? NULL : malloc(size))
#undef STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.c"
#undef malloc
/* NOLINTEND(readability-identifier-naming, bugprone-suspicious-include) */
