/* The stb_vorbis peer of au_vorbis_bench, compiled into the benchmark only. */
#define STB_VORBIS_NO_STDIO 1
#define STB_VORBIS_NO_PUSHDATA_API 1
#include <stb/stb_vorbis.h>
