#!/usr/bin/env bash
# Fails when an object of a baseline library holds an AVX-512 instruction.
# Objects of sources compiled with the AVX-512 flags (torvex_avx512_sources,
# files named *_avx512.cpp) are the only ones allowed to, and they must not
# define weak symbols (inline functions or templates with external linkage):
# the linker may pick their AVX-512 copy for every caller in the program.
# Usage: check_no_avx512.sh OBJDUMP BUILD_DIR [NM]
set -euo pipefail
objdump="$1"
build="$2"
nm_tool="${3:-nm}"

# zmm, opmask and the upper sixteen vector registers, and the mnemonics that
# exist only in EVEX encoding even on xmm and ymm registers.
registers='%zmm[0-9]|%k[0-7]\b|%[xy]mm(1[6-9]|2[0-9]|3[01])\b'
mnemonics='^(k(mov|and|andn|or|xor|xnor|not|shift|ortest|test|unpck|add)[a-z]*|vpternlog[dq]|vperm[it]2[a-z]+|vpermb|vpermw|vpmov(u?s)?[qdw][bwd]|vpmov[bwdq]2m|vpmovm2[bwdq]|vpcompress[a-z]+|vcompressp[sd]|vpexpand[a-z]+|vexpandp[sd]|vcvt[a-z0-9]*2u[a-z]*|vcvtu[a-z0-9]+|vpro[lr]v?[dq]|vrndscale[a-z]+|vrange[a-z]+|vreduce[a-z]+|vgetexp[a-z]+|vgetmant[a-z]+|vscalef[a-z]+|vfixupimm[a-z]+|vpconflict[dq]|vplzcnt[dq]|vpopcnt[bwdq]|vdbpsadbw|vpmultishiftqb|vpsllvw|vpsrlvw|vpsravw|vpsraq|vpabsq|vpm(ax|in)[su]q|vpmullq|vp?blendm[a-z]+|vptestn?m[bwdq]|vpbroadcastm[a-z0-9]+|vshuf[if](32x4|64x2)|vinsert[if](32x4|64x2|32x8|64x4)|vextract[if](32x4|64x2|32x8|64x4)|valign[dq]|vbroadcast[if](32x[248]|64x[24])|vrcp14[a-z]+|vrsqrt14[a-z]+|vpdpbusds?|vpdpwssds?)$'

found=0
checked=0
while IFS= read -r -d '' obj; do
  case "$obj" in
    *_avx512.cpp.o)
      # DW.ref.__gxx_personality_v0 is the unwinder's pointer to the C++
      # personality routine, data that every unit with exception tables may
      # carry (sanitizer builds add such tables): no code of the unit.
      weak=$("$nm_tool" -C --defined-only "$obj" | awk '$2 ~ /^[WVu]$/ && $3 !~ /^DW\.ref\./' | head -3)
      if [ -n "$weak" ]; then
        echo "weak symbols in AVX-512 object $obj (make them static or put them in an anonymous namespace):" >&2
        echo "$weak" >&2
        found=1
      fi
      continue
      ;;
  esac
  checked=$((checked + 1))
  hits=$("$objdump" -d --no-show-raw-insn "$obj" |
    awk -F'\t' -v regs="$registers" -v mn="$mnemonics" \
      'NF >= 2 { split($2, w, " "); if (w[1] ~ mn || $2 ~ regs) { print; n++ } } END { exit n > 0 ? 0 : 1 }' |
    head -3) || true
  if [ -n "$hits" ]; then
    echo "AVX-512 instructions in baseline object $obj:" >&2
    echo "$hits" >&2
    found=1
  fi
done < <(find "$build/src" -name '*.o' -print0)
echo "checked $checked baseline objects"
((checked > 0)) || { echo "no objects found under $build/src" >&2; exit 1; }
exit "$found"
