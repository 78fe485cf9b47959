// A stand-in for `bench` in calibration tests: reads the knob values from
// its command line and answers with speeds that are a function of them, in
// the bench result file. TORVEX_STANDIN_MODE picks a misbehaviour: "crash",
// "hang", "schema" (a wrong schema), "nopp" (results without the asked
// lengths), "drafts" (no drafts member; "MTP drafts accepted 12/20" on
// standard error), "fail-chunk-512" (exits 1 for chunk 512). Each run
// appends its arguments and TORVEX_G4_CHUNK as one line to
// TORVEX_STANDIN_LOG when set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? " " : "") + std::string(argv[i]);
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) opt[a] = argv[++i], line += " " + opt[a];
    else if (a.rfind("--", 0) == 0) opt[a] = "";
  }
  const char* g4 = std::getenv("TORVEX_G4_CHUNK");
  if (const char* log = std::getenv("TORVEX_STANDIN_LOG"))
    std::ofstream(log, std::ios::app) << line << " | G4=" << (g4 ? g4 : "") << "\n";
  const std::string mode = std::getenv("TORVEX_STANDIN_MODE") ? std::getenv("TORVEX_STANDIN_MODE") : "";
  if (mode == "crash") std::raise(SIGKILL);  // no core file
  if (mode == "hang") std::this_thread::sleep_for(std::chrono::seconds(30));
  const double chunk = std::atof(opt["--chunk"].c_str());
  const double mtp = std::atof(opt["--mtp"].c_str());
  const double shrt = std::atof(opt["--short"].c_str());
  if (mode == "fail-chunk-512" && chunk == 512) {
    std::printf("out of memory\n");
    return 1;
  }
  // Prefill best at chunk 1024, decode best at mtp 2; short matters a little.
  const double prefill = 1000.0 - (chunk > 1024 ? chunk - 1024 : 1024 - chunk) / 8.0 + shrt / 100.0;
  const double decode = 50.0 + (mtp == 2 ? 10 : mtp);
  std::string results;
  std::string pps = opt["--pp"] + ",";
  for (std::size_t pos = 0, next; (next = pps.find(',', pos)) != std::string::npos; pos = next + 1) {
    std::string pp = pps.substr(pos, next - pos);
    if (mode == "nopp") pp = "999";
    if (!results.empty()) results += ",";
    results += "{\"decode_tok_s\":{\"max\":" + std::to_string(decode) + ",\"mean\":" + std::to_string(decode) +
               ",\"min\":" + std::to_string(decode) + "},\"pp\":" + pp + ",\"prefill_tok_s\":{\"max\":" +
               std::to_string(prefill) + ",\"mean\":" + std::to_string(prefill) + ",\"min\":" + std::to_string(prefill) +
               "}}";
  }
  std::string doc = "{\"backend\":\"standin\",\"schema\":\"" +
                    std::string(mode == "schema" ? "other.v0" : "torvex.bench.v1") + "\",";
  if (mode == "drafts") std::fprintf(stderr, "MTP drafts accepted 12/20 (60.0%%)\n");
  else doc += "\"drafts\":{\"accepted\":3,\"made\":4},";
  doc += "\"results\":[" + results + "]}\n";
  std::ofstream(opt["--json-out"]) << doc;
  return 0;
}
