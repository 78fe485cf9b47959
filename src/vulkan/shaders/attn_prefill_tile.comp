#version 460
// Prompt attention, tiled form: qpw query rows times g query heads of one
// K/V head a workgroup (at most 32 pairs).
#define PF_THREADS 1024u
#define PF_PAIRS 32u
#define PF_TILE
#include "attn_prefill.glsl"
