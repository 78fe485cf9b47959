// Drives an NgramDrafter from a script on standard input, one command a line,
// for the differential test against tests/reference/ngram_ref.py:
//   new TYPES N M DMAX MINHITS NVOCAB EOG STATIC DYNAMIC   (lists comma-separated, "-" for none)
//   ctx T...        drafter_set_context
//   draft T ROOM    prints "TYPE NGRAM LEN: D..."
//   accept T...     drafter_accept
//   reset           drafter_reset
//   dump            prints the dynamic cache, one "k0,k1,k2,k3 token count" a line, sorted, then "end"
//   context         the same for the context cache
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ngram/drafter.hpp"

using namespace torvex;

namespace {

std::vector<std::uint32_t> list(const std::string& s) {
  std::vector<std::uint32_t> out;
  if (s == "-") return out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(static_cast<std::uint32_t>(std::stoul(part)));
  return out;
}

std::vector<std::uint32_t> rest(std::istringstream& in) {
  std::vector<std::uint32_t> out;
  std::uint64_t x;
  while (in >> x) out.push_back(static_cast<std::uint32_t>(x));
  return out;
}

}  // namespace

int main() {
  std::optional<NgramDrafter> d;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "new") {
      std::string types, eog, stat, dyn;
      SpecOptions o;
      in >> types >> o.ngram_n >> o.ngram_m >> o.draft_n_max >> o.min_hits >> o.n_vocab >> eog >> stat >> dyn;
      for (std::uint32_t t : list(types)) o.types.push_back(static_cast<SpecType>(t));
      o.mod_n = o.ngram_n;
      if (stat != "-") o.static_path = stat;
      if (dyn != "-") o.dynamic_path = dyn;
      d.reset();
      auto made = new_ngram_drafter(o, nullptr);
      if (!made) {
        std::printf("error %s\n", made.error().full().c_str());
        continue;
      }
      d.emplace(std::move(*made));
      d->eog = list(eog);
      std::printf("ok\n");
    } else if (cmd == "ctx") {
      drafter_set_context(*d, rest(in));
    } else if (cmd == "draft") {
      std::uint64_t t, room;
      in >> t >> room;
      const NgramDraft out = drafter_draft(*d, static_cast<std::uint32_t>(t), room);
      std::printf("%u %u %llu:", d->last_type, d->last_ngram, static_cast<unsigned long long>(d->last_len));
      for (std::uint32_t x : out) std::printf(" %u", x);
      std::printf("\n");
    } else if (cmd == "accept") {
      drafter_accept(*d, rest(in));
    } else if (cmd == "reset") {
      drafter_reset(*d);
    } else if (cmd == "dump" || cmd == "context") {
      std::vector<std::string> lines;
      for (const auto& [k, conts] : cmd == "dump" ? d->dynamic_cache : d->context_cache)
        for (const auto& [tok, count] : conts)
          lines.push_back(std::to_string(k.t[0]) + "," + std::to_string(k.t[1]) + "," + std::to_string(k.t[2]) + "," +
                          std::to_string(k.t[3]) + " " + std::to_string(tok) + " " + std::to_string(count));
      std::sort(lines.begin(), lines.end());
      for (const std::string& l : lines) std::printf("%s\n", l.c_str());
      std::printf("end\n");
    }
  }
  d.reset();
  return 0;
}
