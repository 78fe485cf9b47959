#version 460
// Prompt attention, per-query form: four query rows of one head a workgroup.
#define PF_THREADS 128u
#define PF_PAIRS 4u
#define PF_HD_IN_32
#include "attn_prefill.glsl"
