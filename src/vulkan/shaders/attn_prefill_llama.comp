#version 460
// Prompt attention under reference numerics: one query row of one head a
// workgroup, the weighted V sum rounded to f16 at every rescale and term.
#define PF_THREADS 128u
#define PF_PAIRS 1u
#define PF_LLAMA
#include "attn_prefill.glsl"
