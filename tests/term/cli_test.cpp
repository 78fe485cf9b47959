// The command line as a user meets it: every case parses a full argument
// list against the real command tree and checks the record it yields or the
// refusal it prints.
#include "term/cli.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace torvex {
namespace {

using args::ParseExit;

// Runs both stages, the generic parse and the reading into a typed record, and folds their
// failures into one error type. A line that parses but names no command becomes an error with the
// text "no command".
std::expected<CliCommand, ParseExit> parse_line(std::vector<std::string> words) {
  // Built on the first call and shared by the later ones; being const, it cannot carry anything
  // from one case to the next.
  static const args::CommandDef root = build_cli();
  // The parser is given the program name as its first word, so the cases can list only what
  // follows it.
  words.insert(words.begin(), "pelmorotorvex");
  auto m = args::parse(root, words);
  if (!m) return std::unexpected(std::move(m).error());
  auto cmd = read_cli_command(*m);
  if (!cmd) return std::unexpected(ParseExit{ParseExit::What::Help, "no command"});
  return std::move(*cmd);
}

// std::get throws when the record holds another alternative, so each use also checks that the line
// reached the expected subcommand.
template <class T>
const T& as(const CliCommand& c) {
  return std::get<T>(c);
}
// engine_of takes a mutable reference, hence the cast; the result is handed back as const and only
// read. The pointer is dereferenced unchecked, so use this only for commands that carry the Engine
// group, such as the generate lines below.
const Engine& engine(const CliCommand& c) { return *engine_of(const_cast<CliCommand&>(c)); }

using V = std::vector<std::string>;
using U = std::vector<std::uint64_t>;

// One row of the table. A row with a check must parse; a row whose check is null must be refused.
struct OptionCase {
  std::vector<std::string> words;
  // Either a check of the parsed record, or a text the refusal must contain.
  std::function<void(const CliCommand&)> check;
  // Matched as a substring, so a row may quote just the telling part of a message. It is not read
  // when a check is set. Do not leave it empty on a refusal row: an empty text is found in every
  // message.
  std::string refusal;
};

// The shortest generate line that parses, since --model and --prompt are both required. Rows built
// on it vary one thing and cannot fail for a missing argument.
const std::vector<std::string> kGen = {"generate", "--model", "m.gguf", "--prompt", "hi"};
// Appends to a copy, so the shared base stays unchanged between rows.
std::vector<std::string> gen(std::vector<std::string> extra) {
  std::vector<std::string> w = kGen;
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

// Each row is a complete command line. To cover a new option, add its default to the defaults row
// of its command, then one row for an accepted value and one for each kind of refusal.
TEST(CommandLine, OptionTable) {
  const std::vector<OptionCase> cases = {
      // Defaults of the Engine group and the own options.
      {gen({}),
       [](const CliCommand& c) {
         const auto& g = as<cli::Generate>(c);
         EXPECT_EQ(g.n, 32u);
         // Images are collected by repeating the option only. Unlike --device, the value is not
         // split at commas, so "a.png,b.png" further down remains a single path.
         EXPECT_TRUE(g.image.empty());
         const Engine& e = g.engine;
         EXPECT_FALSE(e.gpu);
         EXPECT_FALSE(e.fast_cpu);
         EXPECT_EQ(e.ctx, 4096u);
         EXPECT_FALSE(e.chunk);
         // Margins are kept as text because an entry may be a plain number or a pair such as
         // "0:512"; this stage does not interpret them.
         EXPECT_EQ(e.vram_margin, V{"512"});
         EXPECT_FALSE(e.mtp);
         EXPECT_EQ(e.spec_type, "none");
         EXPECT_EQ(e.spec_draft_n_max, 16u);
         EXPECT_EQ(e.spec_ngram_size_n, 12u);
         EXPECT_EQ(e.spec_ngram_size_m, 48u);
         EXPECT_EQ(e.spec_ngram_min_hits, 1);
         // The float comparisons here are exact, which works because the parsed text and the
         // literal must round to the same float.
         EXPECT_EQ(e.temp, 0.0f);
         EXPECT_EQ(e.top_k, 0u);
         EXPECT_EQ(e.top_p, 1.0f);
         EXPECT_EQ(e.min_p, 0.0f);
         EXPECT_EQ(e.presence_penalty, 0.0f);
         EXPECT_EQ(e.frequency_penalty, 0.0f);
         EXPECT_EQ(e.repeat_penalty, 1.0f);
         // The literal is signed because this option accepts negative values: -1 and INT32_MIN
         // both have rows below.
         EXPECT_EQ(e.penalty_last_n, 64);
         EXPECT_EQ(e.dry_multiplier, 0.0f);
         EXPECT_EQ(e.dry_base, 1.75f);
         EXPECT_EQ(e.dry_allowed_length, 2u);
         EXPECT_FALSE(e.seed);
         EXPECT_FALSE(e.threads);
         EXPECT_EQ(e.ram_margin, 512u);
         EXPECT_EQ(e.max_ram, 0u);
         EXPECT_EQ(e.cache_ram, 4096u);
         EXPECT_TRUE(e.lora.empty());
         EXPECT_TRUE(e.preserve_thinking);
         // The default is already true, so the rows with a bare --think or "--think true" only
         // show that these forms parse; the rows with false show that the value is really read.
         EXPECT_TRUE(e.think_default);
         EXPECT_EQ(e.thinking_budget, 0u);
         // The combined setting has a default while the separate k and v stay unset, so a later
         // stage can tell whether either was asked for.
         EXPECT_EQ(e.kv, "f16");
         EXPECT_FALSE(e.k);
         EXPECT_FALSE(e.v);
         EXPECT_FALSE(e.backend);
         // Given values replace this default instead of extending it: "--device 0,1 --device 2"
         // must yield 0, 1, 2 and not a second leading 0.
         EXPECT_EQ(e.device, U{0});
         EXPECT_FALSE(e.split);
         EXPECT_FALSE(e.short_);
         EXPECT_FALSE(e.mmproj);
         EXPECT_FALSE(e.ple);
         EXPECT_FALSE(e.prompt_cache);
         EXPECT_EQ(e.parallel_slots, 0u);
         EXPECT_FALSE(e.cpu_fallback);
       },
       ""},
      {{"chat", "--model", "m.gguf"},
       [](const CliCommand& c) {
         const auto& ch = as<cli::Chat>(c);
         // The same -n option has its own default per command: 2048 here, 32 for generate.
         EXPECT_EQ(ch.n, 2048u);
         EXPECT_FALSE(ch.system);
         EXPECT_TRUE(ch.image.empty());
       },
       ""},
      // Lists: repeated and comma-split, kept in order.
      {gen({"--device", "0,1", "--device", "2"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).device, (U{0, 1, 2})); }, ""},
      {gen({"--device", "0,+1"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).device, (U{0, 1})); }, ""},
      {gen({"--device", "0, 1"}), nullptr, "invalid value ' 1' for '--device <DEVICE>'"},
      {gen({"--device", "0,-1"}), nullptr, "--device must be a whole number ≥ 0, got -1"},
      {gen({"--vram-margin", "512,256"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).vram_margin, (V{"512", "256"})); }, ""},
      {gen({"--vram-margin", "0:512,1:256"}),
       [](const CliCommand& c) { EXPECT_EQ(engine(c).vram_margin, (V{"0:512", "1:256"})); }, ""},
      {gen({"--lora", "a.gguf:0.5", "--lora", "b.gguf:1"}),
       [](const CliCommand& c) { EXPECT_EQ(engine(c).lora, (V{"a.gguf:0.5", "b.gguf:1"})); }, ""},
      {gen({"--image", "a.png", "--image", "b.png"}),
       [](const CliCommand& c) { EXPECT_EQ(as<cli::Generate>(c).image, (V{"a.png", "b.png"})); }, ""},
      {gen({"--image", "a.png,b.png"}), [](const CliCommand& c) { EXPECT_EQ(as<cli::Generate>(c).image, V{"a.png,b.png"}); }, ""},
      // Optional values.
      {gen({"--mtp", "--gpu"}),
       [](const CliCommand& c) {
         // A bare --mtp means 1. The next word starts with dashes and must not be swallowed as its
         // value, so the row also checks that --gpu still took effect.
         EXPECT_EQ(engine(c).mtp, 1u);
         EXPECT_TRUE(engine(c).gpu);
       },
       ""},
      {gen({"--mtp", "3"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).mtp, 3u); }, ""},
      {gen({"--mtp=0"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).mtp, 0u); }, ""},
      {gen({"--think"}), [](const CliCommand& c) { EXPECT_TRUE(engine(c).think_default); }, ""},
      {gen({"--think", "true"}), [](const CliCommand& c) { EXPECT_TRUE(engine(c).think_default); }, ""},
      {gen({"--think", "false"}), [](const CliCommand& c) { EXPECT_FALSE(engine(c).think_default); }, ""},
      {gen({"--think=false", "--preserve-thinking", "false"}),
       [](const CliCommand& c) {
         // Covers both ways to hand over an optional value in one line: inline after "=" and as
         // the next word.
         EXPECT_FALSE(engine(c).think_default);
         EXPECT_FALSE(engine(c).preserve_thinking);
       },
       ""},
      {gen({"--think", "yes"}), nullptr, "invalid value 'yes' for '--think [<THINK_DEFAULT>]': must be true or false"},
      {gen({"--think-default"}), nullptr, "unexpected argument '--think-default' found"},
      // Unsigned integers.
      {gen({"--ctx", "+8192"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).ctx, 8192u); }, ""},
      // A negative value names the rule, given apart or inline.
      {gen({"--ctx", "-1"}), nullptr, "error: --ctx must be a whole number ≥ 1, got -1\n"},
      {gen({"--ctx=-1"}), nullptr, "--ctx must be a whole number ≥ 1, got -1"},
      {gen({"--ctx", "0"}), nullptr, "invalid value '0' for '--ctx <CTX>': must be at least 1"},
      {gen({"--chunk", "-2"}), nullptr, "--chunk must be a whole number ≥ 0, got -2"},
      {gen({"--ctx", "-x"}), nullptr, "a value is required for '--ctx <CTX>' but none was supplied"},
      {gen({"--ctx", "8k"}), nullptr, "invalid value '8k' for '--ctx <CTX>': not a whole number"},
      {gen({"--ctx", "8_192"}), nullptr, "invalid value '8_192' for '--ctx <CTX>'"},
      {gen({"--ctx="}), nullptr, "invalid value '' for '--ctx <CTX>': empty value"},
      {gen({"--ctx", "18446744073709551616"}), nullptr, "number too large"},
      {gen({"--chunk", "0"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).chunk, 0u); }, ""},
      {gen({"--seed", "0"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).seed, 0u); }, ""},
      {gen({"--seed", "18446744073709551615"}),
       [](const CliCommand& c) { EXPECT_EQ(engine(c).seed, 18446744073709551615u); }, ""},
      {gen({"--spec-ngram-min-hits", "0"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).spec_ngram_min_hits, 0); }, ""},
      {gen({"--spec-ngram-min-hits", "65535"}),
       [](const CliCommand& c) { EXPECT_EQ(engine(c).spec_ngram_min_hits, 65535); }, ""},
      {gen({"--spec-ngram-min-hits", "65536"}), nullptr, "number too large: at most 65535"},
      {gen({"--penalty-last-n", "-1"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).penalty_last_n, -1); }, ""},
      {gen({"--penalty-last-n", "-2147483648"}),
       [](const CliCommand& c) { EXPECT_EQ(engine(c).penalty_last_n, INT32_MIN); }, ""},
      {gen({"--penalty-last-n", "2147483648"}), nullptr, "number too large: at most 2147483647"},
      {gen({"--penalty-last-n", "-2147483649"}), nullptr, "number too small: at least -2147483648"},
      // Bounded floats.
      {gen({"--top-p", "1", "--min-p", "0", "--temp", "1e30", "--dry-base", "1.0001", "--repeat-penalty", "5"}),
       [](const CliCommand& c) {
         // Values at the edges of the ranges: 1 closes (0, 1] for top_p, 0 opens [0, 1] for min_p
         // and 5 closes (0, 5] for repeat_penalty. For dry_base the bound 1 itself is excluded, so
         // 1.0001 is used. The temperature has no upper limit short of infinity, which has a
         // refusal row.
         EXPECT_EQ(engine(c).top_p, 1.0f);
         EXPECT_EQ(engine(c).min_p, 0.0f);
         EXPECT_EQ(engine(c).temp, 1e30f);
         EXPECT_EQ(engine(c).dry_base, 1.0001f);
         EXPECT_EQ(engine(c).repeat_penalty, 5.0f);
       },
       ""},
      {gen({"--presence-penalty", "-2", "--frequency-penalty", "-0.5", "--temp", ".5"}),
       [](const CliCommand& c) {
         // Where the range reaches below zero, a separate word such as "-2" must be taken as the
         // value and not as an option. ".5" shows that the leading digit may be left out.
         EXPECT_EQ(engine(c).presence_penalty, -2.0f);
         EXPECT_EQ(engine(c).frequency_penalty, -0.5f);
         EXPECT_EQ(engine(c).temp, 0.5f);
       },
       ""},
      {gen({"--top-p", "0"}), nullptr, "invalid value '0' for '--top-p <TOP_P>': must be a number in (0, 1]"},
      {gen({"--min-p", "1.5"}), nullptr, "must be a number in [0, 1]"},
      {gen({"--temp", "inf"}), nullptr, "invalid value 'inf' for '--temp <TEMP>': must be a number >= 0"},
      {gen({"--temp", "NaN"}), nullptr, "must be a number >= 0"},
      {gen({"--temp", "-1"}), nullptr, "--temp must be a number ≥ 0, got -1"},
      {gen({"--temp", "-0.5"}), nullptr, "--temp must be a number ≥ 0, got -0.5"},
      {gen({"--temp=-1"}), nullptr, "--temp must be a number ≥ 0, got -1"},
      {gen({"--dry-base", "1"}), nullptr, "must be a number in (1, 4]"},
      {gen({"--repeat-penalty", "5.5"}), nullptr, "must be a number in (0, 5]"},
      {gen({"--presence-penalty", "-2.5"}), nullptr, "must be a number in [-2, 2]"},
      {gen({"--dry-multiplier", "6"}), nullptr, "must be a number in [0, 5]"},
      {gen({"--temp="}), nullptr, "cannot parse float from empty string"},
      {gen({"--temp", "0,5"}), nullptr, "invalid value '0,5' for '--temp <TEMP>': invalid float literal"},
      {gen({"--temp", "1 "}), nullptr, "invalid float literal"},
      {gen({"--temp", "0x10"}), nullptr, "invalid float literal"},
      // Choices.
      {gen({"--kv", "turbo4-3", "--k", "turbo2", "--v", "q8"}),
       [](const CliCommand& c) {
         // The pair form "turbo4-3" is a choice of --kv only. The separate options take single
         // encodings, which the refusal row after this one confirms for --k.
         EXPECT_EQ(engine(c).kv, "turbo4-3");
         EXPECT_EQ(engine(c).k, "turbo2");
         EXPECT_EQ(engine(c).v, "q8");
       },
       ""},
      {gen({"--k", "turbo4-3"}), nullptr, "invalid value 'turbo4-3' for '--k <K>'\n  [possible values: f16, q8, q4, q2, turbo4, turbo3, turbo2]"},
      {gen({"--kv", "F16"}), nullptr, "invalid value 'F16' for '--kv <KV>'"},
      // Switches take no value.
      {gen({"--gpu", "1"}), nullptr, "unexpected argument '1' found"},
      {gen({"--gpu=true"}), nullptr, "unexpected value 'true' for '--gpu' found"},
      // The one short option.
      {{"chat", "--model", "m.gguf", "-n", "64"}, [](const CliCommand& c) { EXPECT_EQ(as<cli::Chat>(c).n, 64u); }, ""},
      {{"chat", "--model", "m.gguf", "-n64"}, [](const CliCommand& c) { EXPECT_EQ(as<cli::Chat>(c).n, 64u); }, ""},
      {gen({"-n", "0"}), [](const CliCommand& c) { EXPECT_EQ(as<cli::Generate>(c).n, 0u); }, ""},
      {{"chat", "--model", "m.gguf", "--n", "64"}, nullptr, "unexpected argument '--n' found"},
      {gen({"-n", "-4"}), nullptr, "-n must be a whole number ≥ 0, got -4"},
      // Own options and requirements.
      {{"generate", "--model", "m.gguf"}, nullptr, "the following required arguments were not provided:\n  --prompt <PROMPT>"},
      {{"generate", "--model", "m.gguf", "--prompt", "-"},
       [](const CliCommand& c) { EXPECT_EQ(as<cli::Generate>(c).prompt, "-"); }, ""},
      {{"chat", "--model", "m.gguf", "--prompt", "hi"}, nullptr, "unexpected argument '--prompt' found"},
      {{"score", "--model", "m.gguf", "--input", "-"},
       [](const CliCommand& c) {
         // A lone "-" is an ordinary value here, though it begins with a dash; --prompt has the
         // same rule above.
         EXPECT_EQ(as<cli::Score>(c).input, "-");
         // Score embeds the Engine group too, so one default is enough to show that it was filled
         // in.
         EXPECT_EQ(as<cli::Score>(c).engine.ctx, 4096u);
       },
       ""},
      {{"info", "--model", "m.gguf"}, [](const CliCommand& c) { EXPECT_EQ(as<cli::Info>(c).model, "m.gguf"); }, ""},
      {{"info", "--model", "m.gguf", "--gpu"}, nullptr, "unexpected argument '--gpu' found"},
      {{"info"}, nullptr, "--model <MODEL>"},
      {{"stats"}, [](const CliCommand& c) { EXPECT_TRUE(std::holds_alternative<cli::Stats>(c)); }, ""},
      {{"statistics"}, [](const CliCommand& c) { EXPECT_TRUE(std::holds_alternative<cli::Stats>(c)); }, ""},
      {{"stats", "--model", "m.gguf"}, nullptr, "unexpected argument '--model' found"},
      {{"update", "--check"}, [](const CliCommand& c) { EXPECT_TRUE(as<cli::Update>(c).check); }, ""},
      {{"update"}, [](const CliCommand& c) { EXPECT_FALSE(as<cli::Update>(c).check); }, ""},
      {{"interface"}, [](const CliCommand& c) { EXPECT_FALSE(as<cli::Interface>(c).models_dir); }, ""},
      {{"check", "--model", "m.gguf"},
       [](const CliCommand& c) {
         // A single number, not a list as in the Engine group, which is why "0,1" is refused as a
         // whole in the next row.
         EXPECT_EQ(as<cli::Check>(c).device, 0u);
         EXPECT_FALSE(as<cli::Check>(c).backend);
       },
       ""},
      {{"check", "--model", "m.gguf", "--device", "0,1"}, nullptr, "invalid value '0,1' for '--device <DEVICE>'"},
      {{"frobnicate"}, nullptr, "unrecognized subcommand 'frobnicate'"},
      // serve and the Hosting group.
      {{"serve"},
       [](const CliCommand& c) {
         const auto& s = as<cli::Serve>(c);
         // serve can start without a model, so the bare command must parse and leave both the
         // model and the directory unset.
         EXPECT_FALSE(s.model);
         EXPECT_FALSE(s.models_dir);
         EXPECT_EQ(s.addr, "127.0.0.1:8080");
         EXPECT_FALSE(s.open);
         EXPECT_FALSE(s.api_key);
         EXPECT_FALSE(s.mcp);
         EXPECT_FALSE(s.hosting.api_keys);
         EXPECT_FALSE(s.hosting.max_waiting);
         EXPECT_TRUE(s.hosting.allowed_hosts.empty());
         EXPECT_TRUE(s.hosting.cors_origin.empty());
         EXPECT_FALSE(s.hosting.no_webui);
         // This is the hosting group's own count with a default of 1, separate from the engine's
         // parallel_slots, whose default is 0.
         EXPECT_EQ(s.hosting.parallel, 1u);
         EXPECT_FALSE(s.hosting.auto_unload);
         EXPECT_EQ(s.engine.ctx, 4096u);
       },
       ""},
      {{"serve", "--allowed-hosts", "a.lan,b.lan", "--allowed-hosts", "c.lan", "--cors-origin", "*", "--addr",
        "0.0.0.0:9000", "--parallel", "256", "--auto-unload", "0"},
       [](const CliCommand& c) {
         const auto& s = as<cli::Serve>(c);
         // Comma-split and repeated values end up in one list in the order given.
         EXPECT_EQ(s.hosting.allowed_hosts, (V{"a.lan", "b.lan", "c.lan"}));
         EXPECT_EQ(s.hosting.cors_origin, V{"*"});
         EXPECT_EQ(s.addr, "0.0.0.0:9000");
         EXPECT_EQ(s.hosting.parallel, 256u);  // range checked when serve starts
         EXPECT_EQ(s.hosting.auto_unload, 0u);
       },
       ""},
      {{"serve", "--open=yes"}, nullptr, "unexpected value 'yes' for '--open' found"},
      {{"serve", "--max-waiting", "-3"}, nullptr, "--max-waiting must be a whole number ≥ 0, got -3"},
      // bench and perplexity.
      {{"bench", "--model", "m.gguf"},
       [](const CliCommand& c) {
         const auto& b = as<cli::Bench>(c);
         // The default list disappears as soon as one --pp is given; the next row expects 128,
         // 256, 1024 without 512 or 4096.
         EXPECT_EQ(b.pp, (U{512, 4096}));
         EXPECT_EQ(b.tg, 128u);
         EXPECT_EQ(b.reps, 3u);
         EXPECT_FALSE(b.json_out);
       },
       ""},
      {{"bench", "--model", "m.gguf", "--pp", "128", "--pp", "256,1024", "--tg", "0", "--json-out", "out.json"},
       [](const CliCommand& c) {
         const auto& b = as<cli::Bench>(c);
         EXPECT_EQ(b.pp, (U{128, 256, 1024}));
         // Zero is accepted for --tg, while --pp and --reps refuse it in the rows below.
         EXPECT_EQ(b.tg, 0u);
         // An unset path and an empty one are different: the row above expects no value, and
         // "--json-out=" further down yields a present but empty string. Only the exact word "-"
         // is refused, so "./-" passes.
         EXPECT_EQ(b.json_out, "out.json");
       },
       ""},
      {{"bench", "--model", "m.gguf", "--pp", "0"}, nullptr, "invalid value '0' for '--pp <PP>': must be at least 1"},
      {{"bench", "--model", "m.gguf", "--reps", "0"}, nullptr, "must be at least 1"},
      {{"bench", "--model", "m.gguf", "--json-out", "-"},
       nullptr,
       "invalid value '-' for '--json-out <JSON_OUT>': `-` is not a file: stdout carries the text block, give a path"},
      {{"bench", "--model", "m.gguf", "--json-out", "./-"},
       [](const CliCommand& c) { EXPECT_EQ(as<cli::Bench>(c).json_out, "./-"); }, ""},
      {{"bench", "--model", "m.gguf", "--json-out="}, [](const CliCommand& c) { EXPECT_EQ(as<cli::Bench>(c).json_out, ""); }, ""},
      {{"perplexity", "--model", "m.gguf", "--file", "wiki.txt"},
       [](const CliCommand& c) {
         // The evaluation length has a field and a default of its own, 512 rather than the 4096 of
         // the engine's ctx.
         EXPECT_EQ(as<cli::Perplexity>(c).ctx_len, 512u);
         EXPECT_FALSE(as<cli::Perplexity>(c).chunks);
       },
       ""},
      {{"perplexity", "--model", "m.gguf"}, nullptr, "--file <FILE>"},
      // calibrate and calibrate spec.
      {{"calibrate"},
       [](const CliCommand& c) {
         const auto& k = as<cli::Calibrate>(c);
         // calibrate alone is a complete command, so its model is optional; the nested spec
         // command requires one.
         EXPECT_FALSE(k.model);
         EXPECT_EQ(k.ctx, 4096u);
         EXPECT_EQ(k.vram_margin, V{"512"});
         EXPECT_EQ(k.device, U{0});
         EXPECT_EQ(k.kv, "f16");
         EXPECT_EQ(k.samples, 24u);
         EXPECT_EQ(k.reps, 2u);
         EXPECT_EQ(k.warmup, 0u);
         EXPECT_EQ(k.pp, (U{128, 512, 2048}));
         EXPECT_EQ(k.tg, 64u);
         // Unset is not the same as an empty list here: the field is an optional list, whereas
         // task just below is a plain list that starts empty.
         EXPECT_FALSE(k.chunk_values);
         EXPECT_TRUE(k.task.empty());
         EXPECT_EQ(k.seed, 1u);
         EXPECT_EQ(k.timeout, 0u);
         EXPECT_EQ(k.minutes, 30u);
         // The nested record exists only when the word "spec" was on the line, so its absence
         // marks a plain calibrate run.
         EXPECT_FALSE(k.spec);
       },
       ""},
      {{"calibrate", "--device", "0,1", "--vram-margin", "512,256", "--chunk-values", "512,2048", "--model", "a.gguf"},
       [](const CliCommand& c) {
         const auto& k = as<cli::Calibrate>(c);
         EXPECT_EQ(k.device, (U{0, 1}));
         // At this level margins are split at commas, in contrast to the nested spec command,
         // which keeps the text whole.
         EXPECT_EQ(k.vram_margin, (V{"512", "256"}));
         EXPECT_EQ(k.chunk_values, (U{512, 2048}));
         EXPECT_EQ(k.model, "a.gguf");
         EXPECT_FALSE(k.spec);
       },
       ""},
      {{"calibrate", "--kv", "turbo4"}, nullptr, "invalid value 'turbo4' for '--kv <KV>'\n  [possible values: f16, q8, q4, q2]"},
      {{"calibrate", "spec", "--model", "a.gguf"},
       [](const CliCommand& c) {
         const auto& k = as<cli::Calibrate>(c);
         // Options after "spec" belong to the nested command: --model lands in the nested record
         // and the outer model stays unset. The outer record still gets its own defaults, such as
         // 30 minutes.
         EXPECT_FALSE(k.model);
         EXPECT_EQ(k.minutes, 30u);
         // A fatal check, because the next line dereferences the optional; on failure it leaves
         // this lambda only, not the whole test.
         ASSERT_TRUE(k.spec);
         const Spec& s = *k.spec;
         EXPECT_EQ(s.model, "a.gguf");
         EXPECT_EQ(s.tasks, (V{"prose", "coding"}));
         // These defaults are lists since each is an axis of settings to try; pp, tg and reps are
         // single numbers here, although the outer command and bench take --pp as a list.
         EXPECT_EQ(s.spec_types, (V{"none", "ngram-simple", "ngram-mod", "ngram-cache"}));
         EXPECT_EQ(s.draft_max, (U{4, 8, 16}));
         EXPECT_EQ(s.ngram_n, (U{3, 6, 12}));
         EXPECT_EQ(s.mtp, (U{0, 2}));
         EXPECT_EQ(s.device, U{0});
         EXPECT_EQ(s.ctx, 4096u);
         EXPECT_EQ(s.vram_margin, V{"512"});
         EXPECT_EQ(s.kv, "f16");
         EXPECT_EQ(s.pp, 512u);
         EXPECT_EQ(s.tg, 128u);
         EXPECT_EQ(s.reps, 3u);
         EXPECT_EQ(s.samples, 24u);
         EXPECT_EQ(s.seed, 1u);
         EXPECT_FALSE(s.dry_run);
         EXPECT_FALSE(s.draft_model);
         EXPECT_FALSE(s.backend);
         EXPECT_FALSE(s.out);
       },
       ""},
      {{"calibrate", "--samples", "5", "spec", "--model", "a.gguf", "--draft-max", "4,8", "--draft-max", "32",
        "--tasks", "user:prompts.txt", "--vram-margin", "0:512,1:1024", "--device", "0", "--device", "1", "--seed",
        "18446744073709551615", "--reps", "0", "--kv", "q8", "--dry-run"},
       [](const CliCommand& c) {
         const auto& k = as<cli::Calibrate>(c);
         // Written before "spec", --samples goes to the outer record. The nested record has a
         // samples field of its own with a default of 24.
         EXPECT_EQ(k.samples, 5u);
         const Spec& s = *k.spec;
         // Commas and repetition combine, and the default 4, 8, 16 is replaced: "4,8" followed by
         // "32" gives 4, 8, 32.
         EXPECT_EQ(s.draft_max, (U{4, 8, 32}));
         EXPECT_EQ(s.tasks, V{"user:prompts.txt"});
         // The comma stays inside one entry, so the list has a single element even though two
         // devices are named.
         EXPECT_EQ(s.vram_margin, V{"0:512,1:1024"});
         EXPECT_EQ(s.device, (U{0, 1}));
         EXPECT_EQ(s.seed, 18446744073709551615u);
         // Zero passes the parser here, whereas bench refuses the same number for its --reps.
         EXPECT_EQ(s.reps, 0u);
         EXPECT_EQ(s.kv, "q8");
         EXPECT_TRUE(s.dry_run);
       },
       ""},
      {{"calibrate", "spec", "--model", "a.gguf", "--draft-max", "4,"}, nullptr, "invalid value '' for '--draft-max <DRAFT_MAX>'"},
      {{"calibrate", "spec", "--model", "a.gguf", "--draft-max", "4,x"}, nullptr, "invalid value 'x' for '--draft-max"},
      {{"calibrate", "spec", "--model", "a.gguf", "--kv", "turbo4"}, nullptr, "invalid value 'turbo4' for '--kv <KV>'"},
      {{"calibrate", "spec", "--model", "a.gguf", "--ctx", "-1"}, nullptr, "--ctx must be a whole number ≥ 1, got -1"},
      {{"calibrate", "spec"}, nullptr, "the following required arguments were not provided:\n  --model <MODEL>"},
      // The last occurrence of a single-value option wins.
      {gen({"--ctx", "1024", "--ctx", "2048"}), [](const CliCommand& c) { EXPECT_EQ(engine(c).ctx, 2048u); }, ""},
      // --preset is accepted on every subcommand (the merge reads it before parsing).
      {{"stats", "--preset", "p.txt"}, [](const CliCommand& c) { EXPECT_TRUE(std::holds_alternative<cli::Stats>(c)); }, ""},
  };
  for (const auto& c : cases) {
    // The joined words serve only as a label; the trailing space does no harm.
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    // The trace lives until the end of this loop pass, so a failure inside a row's lambda also
    // shows which command line it came from.
    SCOPED_TRACE(line);
    auto r = parse_line(c.words);
    if (c.check) {
      // A fatal check: the record must not be read after a refusal. It ends the whole test, so
      // rows after the first unexpected refusal are not run.
      ASSERT_TRUE(r) << r.error().text;
      c.check(*r);
    } else {
      ASSERT_FALSE(r);
      // Every refusal must carry exit status 2, so a row cannot pass on matching text alone.
      EXPECT_EQ(r.error().status(), 2);
      // On a mismatch the full message is printed, which is usually all that is needed to correct
      // the row or the parser.
      EXPECT_NE(r.error().text.find(c.refusal), std::string::npos) << r.error().text;
    }
  }
}

// The parser accepts a line with just the program name; it is the reading step that reports that
// no command was given. parse_line would turn this into an error, so the two stages are called
// directly.
TEST(CommandLine, NoSubcommandIsNoCommand) {
  const args::CommandDef root = build_cli();
  std::vector<std::string> words = {"pelmorotorvex"};
  auto m = args::parse(root, words);
  // Checked fatally, because the matches are dereferenced next.
  ASSERT_TRUE(m);
  EXPECT_FALSE(read_cli_command(*m));
}

// A caller can learn whether a value was typed or filled in, which the value alone does not tell:
// someone may type exactly the default.
TEST(CommandLine, SourceTellsGivenFromDefault) {
  const args::CommandDef root = build_cli();
  std::vector<std::string> words = {"pelmorotorvex", "chat", "--model", "m", "--ctx", "8192"};
  auto m = args::parse(root, words);
  ASSERT_TRUE(m);
  // Options are looked up by identifier on the subcommand's own matches, without dashes and with
  // underscores, as "cache_ram" shows for the option --cache-ram.
  EXPECT_EQ(m->subcommand->source("ctx"), args::Source::CommandLine);
  EXPECT_EQ(m->subcommand->source("cache_ram"), args::Source::Default);
}

// Reading an option under the wrong kind, or one that was never defined, is a mistake in the
// program and not in the user's input, so it ends the process instead of returning an error.
TEST(CommandLine, ReadingUnderAnotherTypeIsADefinitionError) {
  const args::CommandDef root = build_cli();
  std::vector<std::string> words = {"pelmorotorvex", "info", "--model", "m"};
  auto m = args::parse(root, words);
  ASSERT_TRUE(m);
  // "model" is a text option, so asking for it as a number must die. The death test runs the
  // statement in a child process and matches the message on its error output, so the test itself
  // carries on to the next line.
  EXPECT_DEATH((void)m->subcommand->count("model"), "read under another kind");
  // An unknown identifier has its own message, so a misspelled name can be told from a wrong kind.
  EXPECT_DEATH((void)m->subcommand->text("no_such_option"), "no such option");
}

}  // namespace
}  // namespace torvex
