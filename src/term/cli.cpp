/*
 * Declares the whole command line as data and turns a finished parse back into typed commands.
 * Small builder functions make OptionDef values, assemble groups them into commands, and
 * build_command_tree collects the commands under one root; build_cli then adds --preset to the
 * direct subcommands. After args::parse has run against such a tree, read_cli_command picks the
 * chosen subcommand and read_variant copies its values into the matching struct by option id. The
 * id strings are the only tie between the declaring and the reading half, and the typed readers
 * abort on an unknown id or a wrong type, so a renamed, removed or retyped option needs a change
 * in both halves.
 */
#include "term/cli.hpp"

#include <limits>
#include <utility>

namespace torvex {

using args::CommandDef;
using args::F32Range;
using args::GroupDef;
using args::Kind;
using args::Matches;
using args::OptionDef;
using args::Type;

namespace {

// Derives the long option name from the id, so an option is normally spelled once:
// "spec_draft_n_max" becomes "spec-draft-n-max", typed as --spec-draft-n-max. Ids themselves keep
// their underscores, and that is the form the readers below must ask for.
std::string long_from_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Makes the value placeholder for help from the id: "vram_margin" gives "VRAM_MARGIN". Only ASCII
// a to z change, whatever the locale; underscores and digits stay.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Common base of the builders below. Fields not set here keep the defaults of OptionDef: not
// required, no comma splitting, no negative values, no rule and no short name; the callers change
// what differs.
OptionDef make(std::string id, Kind kind, Type type, std::optional<std::string> def, std::string help) {
  OptionDef o;
  // Both names are derived while id still holds its text. Moving id into o.id first would leave it
  // unspecified and could give the option empty names.
  o.long_name = long_from_id(id);
  o.value_name = upper(id);
  o.id = std::move(id);
  o.kind = kind;
  o.type = type;
  o.default_text = std::move(def);
  o.help = std::move(help);
  return o;
}

// A switch takes no value and has no default text, so its presence alone sets it.
OptionDef flag(std::string id, std::string help = {}) {
  return make(std::move(id), Kind::Switch, Type::None, std::nullopt, std::move(help));
}
// One value per occurrence, the last one winning. Leaving out def has a meaning: the option is
// then absent from the matches when not given, which the opt_ readers report as nullopt, whereas a
// default makes it present every time.
OptionDef value(std::string id, Type type, std::optional<std::string> def = std::nullopt, std::string help = {}) {
  return make(std::move(id), Kind::Single, type, std::move(def), std::move(help));
}
// Has no def parameter on purpose of its contract: a default would fill in the value and leave
// nothing to require.
OptionDef required(std::string id, Type type, std::string help = {}) {
  OptionDef o = make(std::move(id), Kind::Single, type, std::nullopt, std::move(help));
  o.required = true;
  return o;
}
// --backend: the GPU back ends this program opens.
std::optional<std::string> backend_name_rule(std::string_view name) {
  if (name == "cuda" || name == "vulkan" || name == "hip") return std::nullopt;
  return std::string("the GPU back ends are cuda, vulkan and hip");
}
// Declared as text with a rule, not as a choice, so the refusal carries the message above and the
// option has no choices list. The rule is not shown in help, so a command that wants the names
// there must put them in its help text.
OptionDef backend_option(std::string help = {}) {
  OptionDef o = value("backend", Type::Text, std::nullopt, std::move(help));
  o.rule = backend_name_rule;
  return o;
}
// With split set, commas separate values within one occurrence: "0,1" gives two values, and so
// does a default text such as "4,8", since defaults are read as if given. Without it "a,b" stays
// one value and more values need repeated options.
OptionDef list(std::string id, Type type, bool split, std::optional<std::string> def = std::nullopt,
               std::string help = {}) {
  OptionDef o = make(std::move(id), Kind::List, type, std::move(def), std::move(help));
  o.split_commas = split;
  return o;
}
// The default is text and is parsed like user input, so it has to lie inside range too. With {0,
// 1, true}, for example, "1" is a valid default and "0" is not.
OptionDef bounded(std::string id, F32Range range, std::string def, std::string help = {}) {
  OptionDef o = make(std::move(id), Kind::Single, Type::F32, std::move(def), std::move(help));
  o.range = range;
  return o;
}
// The default, when there is one, must be spelled exactly as one of the choices, because it goes
// through the same matching as a typed value.
OptionDef choice(std::string id, std::vector<std::string> choices, std::optional<std::string> def,
                 std::string help = {}) {
  OptionDef o = make(std::move(id), Kind::Single, Type::Choice, std::move(def), std::move(help));
  o.choices = std::move(choices);
  return o;
}
// Wraps a finished option so that a following word such as "-1" is taken as its value and not as
// another option. It takes and returns the option by value, so it can enclose any of the builders
// above.
OptionDef negative_ok(OptionDef o) {
  o.allow_negative = true;
  return o;
}

// The largest finite float is what F32Range defines as "no upper bound", so this must stay exactly
// that value.
constexpr float kNoMax = std::numeric_limits<float>::max();

// Formats for the whole cache. The names with two numbers, such as "turbo4-3", appear only here;
// the lists for a single half below leave those three out.
std::vector<std::string> kv_choices() {
  return {"f16", "q8", "q4", "q2", "turbo4", "turbo4-3", "turbo4-2", "turbo3", "turbo2", "turbo3-2"};
}
std::vector<std::string> kv_half_choices() { return {"f16", "q8", "q4", "q2", "turbo4", "turbo3", "turbo2"}; }
// The narrower list shared by calibrate and its spec subcommand: the four formats without any of
// the turbo ones. A model run may therefore use a format that calibration refuses.
std::vector<std::string> kv_calibrate_choices() { return {"f16", "q8", "q4", "q2"}; }

// Options shared by the commands that run a model. Each one declared here is read by read_engine
// under the same id, and the choice of reader there depends on the type, the kind and whether a
// default is given here. The order is the order in which assemble adds them to the command.
std::vector<OptionDef> engine_options() {
  std::vector<OptionDef> o;
  o.push_back(flag("gpu", "Run on the GPU (experts that do not fit in VRAM run on the CPU) instead of the CPU reference"));
  o.push_back(flag("fast_cpu", "Accelerate CPU generation using Q8_K activations. This can change logits and generated tokens"));
  // Zero is refused by the type, so code after parsing can count on a context of at least one
  // token.
  o.push_back(value("ctx", Type::U64AtLeast1, "4096",
                    "GPU context length (KV cache size) in tokens. Inkling 2, Hy4, GLM, DeepSeek and Gemma 4: the prompt "
                    "plus reply limit, the model's trained context when not given (their caches grow with the text)"));
  // No default text, because 0 is a real setting here (token by token). An absent option reaches
  // Engine as nullopt and stays distinguishable from an explicit 0; the effective default is
  // described in the help text only.
  o.push_back(value("chunk", Type::U64, std::nullopt,
                    "Prefill chunk in tokens (GPU; 0 = token by token) [default: calibrated, else 4096]"));
  // Text and not a number, since an entry may carry a GPU index: "0:512,1:256" is split at the
  // comma into "0:512" and "1:256", and those entries are passed on uninterpreted. The default
  // gives the single entry "512".
  o.push_back(list("vram_margin", Type::Text, true, "512",
                   "VRAM left free after placing expert layers, in MB. One value applies to every device; `512,256` "
                   "gives one per device in `--device` order, and `0:512,1:256` gives one per GPU index"));
  {
    // Three cases come out of this kind: not given is nullopt, --mtp alone is 1, and --mtp 3 is 3.
    // The separate opt_count reading keeps "not given" apart from an explicit 0.
    OptionDef mtp = make("mtp", Kind::OptionalCount, Type::U64, std::nullopt,
                         "Speculative decoding with the model's MTP draft head, N drafts per step (GPU; greedy output "
                         "unchanged, sampling keeps its distribution) [default: calibrated, else 0]");
    // Replaces the placeholder "MTP", which make derived from the id, so help shows a count.
    mtp.value_name = "N";
    o.push_back(std::move(mtp));
  }
  o.push_back(value("mtp_model", Type::Path, std::nullopt, "Standalone MTP draft head GGUF (e.g. ~/models-local/mtp-Q8_0.gguf)"));
  o.push_back(value("draft_model", Type::Path, std::nullopt,
                    "External speculative draft model GGUF socket (e.g. future DFlash/EAGLE draft)"));
  // A single text value, so "suffix,ngram-mod" stays one string with its comma and whoever uses
  // Engine::spec_type has to split it. The spec subcommand's spec_types is a list that the parser
  // splits itself.
  o.push_back(value("spec_type", Type::Text, "none",
                    "Speculative context-lookup drafter type(s), comma-separated: none, suffix, ngram-simple, "
                    "ngram-map-k, ngram-map-k4v, ngram-mod, ngram-cache (combines with --mtp/--mtp-model/--draft-model "
                    "in hybrid cascade)"));
  o.push_back(value("spec_draft_n_max", Type::U64, "16", "Maximum number of speculative draft tokens verified per step (1..=16)"));
  o.push_back(value("spec_ngram_size_n", Type::U64, "12",
                    "N-gram lookup key length in tokens (for ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod)"));
  o.push_back(value("spec_ngram_size_m", Type::U64, "48",
                    "N-gram draft window length in tokens (for ngram-simple, ngram-map-k, ngram-map-k4v)"));
  // The one 16-bit option here: values above 65535 are refused while parsing, and read_engine must
  // use u16 for it, not count.
  o.push_back(value("spec_ngram_min_hits", Type::U16, "1", "Minimum hit count before drafting (for ngram-map-k, ngram-map-k4v)"));
  o.push_back(value("lookup_cache_static", Type::Path, std::nullopt,
                    "Static lookup cache file (llama.cpp binary ngram cache or UTF-8 text scaffold corpus)"));
  o.push_back(value("lookup_cache_dynamic", Type::Path, std::nullopt,
                    "Dynamic lookup cache file loaded at startup and updated/saved across requests"));
  o.push_back(value("prompt_cache", Type::Path, std::nullopt,
                    "Persistent disk cache file for KV and recurrent prefix states (Warm Start across requests and restarts)"));
  // The lower bound is inclusive, so 0, the greedy setting, is accepted, and there is no upper
  // limit.
  o.push_back(bounded("temp", {0, kNoMax, false}, "0", "Sampling temperature; 0 is greedy"));
  o.push_back(value("top_k", Type::U64, "0", "Sample only from the K most likely tokens (0 = all)"));
  // The lower bound is exclusive: 0 is refused, while 1, the default, is accepted. min_p below
  // includes its 0 because that is its off value.
  o.push_back(bounded("top_p", {0, 1, true}, "1"));
  o.push_back(bounded("min_p", {0, 1, false}, "0",
                      "Drop the tokens whose probability is below this times the best one's (llama.cpp min-p; 0 = off)"));
  // Both this and the frequency penalty range from -2 to 2 with both ends allowed. They need
  // negative_ok so that "--presence-penalty -0.5" reads -0.5 as the value.
  o.push_back(negative_ok(bounded(
      "presence_penalty", {-2, 2, false}, "0",
      "Default presence penalty (OpenAI `presence_penalty`); needs --temp > 0. Qwen recommends 1.5 against loops")));
  o.push_back(negative_ok(bounded("frequency_penalty", {-2, 2, false}, "0",
                                  "Default frequency penalty (OpenAI `frequency_penalty`); needs --temp > 0")));
  // Exactly 0 is refused here, unlike for the other two penalties, and the neutral value is 1 and
  // not 0.
  o.push_back(bounded("repeat_penalty", {0, 5, true}, "1",
                      "Repeat penalty (llama.cpp `repeat_penalty`; 1 = off, 1.1 is a usual value) on the tokens among "
                      "the last --penalty-last-n of the reply. Needs --temp > 0"));
  // Signed, because -1 stands for the whole reply; negative_ok lets that -1 follow the option as a
  // separate word.
  o.push_back(negative_ok(value("penalty_last_n", Type::I32, "64",
                                "How many of the reply's last tokens the repeat, presence and frequency penalties look "
                                "at (0 = off, -1 = the whole reply)")));
  o.push_back(bounded("dry_multiplier", {0, 5, false}, "0",
                      "DRY multiplier (0 = off; 0.8 is the usual value): penalizes a token that would repeat a "
                      "sequence the reply already wrote, more the longer the repeat. Stops paragraph loops that a "
                      "presence penalty does not. Needs --temp > 0"));
  // The base must be above 1: 1 itself is refused by the exclusive bound, 4 is the largest value
  // taken.
  o.push_back(bounded("dry_base", {1, 4, true}, "1.75"));
  o.push_back(value("dry_allowed_length", Type::U64, "2", "Repeats up to this many tokens long are free"));
  // Left without a default so that an absent seed is nullopt and not some fixed number; any
  // number, 0 included, is an explicit seed.
  o.push_back(value("seed", Type::U64, std::nullopt, "Random seed for sampling [default: from the clock]"));
  o.push_back(flag("force_sampling",
                   "`serve`: ignore the sampling fields of requests (temperature, top_k, top_p, min_p, the penalties, "
                   "DRY), so the flags above hold for clients that send their own and cannot be told not to"));
  o.push_back(value("threads", Type::U64AtLeast1, std::nullopt,
                    "CPU threads for expert work [default: calibrated, else physical cores on the GPU, else all logical cores]"));
  o.push_back(flag("llama_numerics",
                   "Match llama.cpp's CPU numerics on the GPU (q8_K activations, f32 prefill attention, f16 decode "
                   "attention accumulator) for parity runs; attention gets much slower"));
  o.push_back(flag("fixed_experts",
                   "Place experts in layer order and never move them, ignoring and keeping the routing profile, so "
                   "parity runs repeat exactly"));
  // A raw string, because the text contains double quotes that would otherwise need escapes. The x
  // in the delimiter keeps a closing parenthesis followed by a quote from ending it early.
  o.push_back(value("ple", Type::Path, std::nullopt,
                    R"x(Qwen3.8 Flash-Next: the GGUF that holds the n-gram table (`per_layer_token_embd`), for a model file without it (`-noPLE`) or to use another quant of the table. Without it, a model with no table takes the one file next to it whose name has "PLE" in it (`TORVEX_PLE`))x"));
  o.push_back(value("ram_margin", Type::U64, "512",
                    "Host RAM left free for the OS, in MB. The cap is `total RAM - margin` and bounds memory the "
                    "process owns (baked tensors, LoRA factors, `--cache-ram`); the mmapped model is evictable page "
                    "cache and is not counted"));
  // Zero serves as "not set" here, so a plain default is enough and the field needs no optional.
  // The same holds for thinking_budget below, where 0 means unlimited.
  o.push_back(value("max_ram", Type::U64, "0", "Absolute host RAM cap in MB; overrides `--ram-margin`. 0 uses the margin"));
  o.push_back(value("cache_ram", Type::U64, "4096",
                    "Host memory in MB for conversation states that a request with another history replaced: a "
                    "later request that continues one of them takes it back instead of prefilling it again. 0 keeps none"));
  {
    // Not split at commas, so a path that contains one stays whole. Several adapters are given by
    // repeating the option: --lora a.gguf:1 --lora b.gguf:0.5 yields two entries in that order.
    OptionDef lora = list("lora", Type::Text, false, std::nullopt,
                          R"x(GGUF LoRA adapter(s) to apply at runtime as "path:scale" (repeatable; CPU and GPU))x");
    lora.value_name = "PATH:SCALE";
    o.push_back(std::move(lora));
  }
  // On by default, and the bare option also means true, so only an explicit "false" changes
  // anything.
  o.push_back(make(
      "preserve_thinking", Kind::OptionalBool, Type::Bool, "true",
      "Keep the think block of earlier replies in the prompt (Qwen3.5/3.6 templates' `preserve_thinking`; a request "
      "can set it in `chat_template_kwargs`). The template drops it from replies before the last user message, so "
      "each new user message changes the earlier text and the whole conversation is prefilled again; with this, a "
      "coding agent's long history stays cached across user messages. `--preserve-thinking false` follows the "
      "template's default"));
  {
    OptionDef think = make("think_default", Kind::OptionalBool, Type::Bool, "true",
                           "Let the model think before answering (chat and `serve`); `--think false` turns it off. A "
                           "request's `chat_template_kwargs.enable_thinking` overrides it in `serve`");
    // Only the typed name changes, to --think. The id stays think_default, which read_engine must
    // keep asking for, and the value placeholder stays THINK_DEFAULT.
    think.long_name = "think";
    o.push_back(std::move(think));
  }
  o.push_back(value("thinking_budget", Type::U64, "0",
                    "Cap tokens inside `<think>` in `chat` and `serve`, then inject `</think>\\n\\n` so the model "
                    "answers immediately (0 = unlimited). A request's `thinking_budget` overrides it"));
  // This one has a default and the two halves after it have none. An absent half is therefore
  // nullopt, which tells "take the half from --kv" apart from a half set explicitly to f16.
  o.push_back(choice("kv", kv_choices(), "f16",
                     "KV cache format (GPU): f16, q8 (q8_0, half KV memory), q4 (q4_0, quarter KV memory), or q2 "
                     "(2-bit affine, 5.3x smaller KV memory for 512k-1M ctx; numerics differ from f16)"));
  o.push_back(choice("k", kv_half_choices(), std::nullopt,
                     "K cache type; overrides the K half of `--kv`. Supported: f16, q8, q4, q2, turbo4, turbo3, turbo2"));
  o.push_back(choice("v", kv_half_choices(), std::nullopt,
                     "V cache type; overrides the V half of `--kv`. Supported: f16, q8, q4, q2, turbo4, turbo3, turbo2"));
  o.push_back(backend_option("GPU backend: cuda, vulkan or hip [default: cuda if it loads, else vulkan]"));
  // Read as a list even for a single GPU: the default "0" gives one entry, and "0,1" gives two in
  // the order typed. That order matters, as --split and the margins are matched to it.
  o.push_back(list("device", Type::U64, true, "0",
                   "GPU index, or several separated by commas (such as 0,1) to split the layers over those GPUs in "
                   "proportion to their free VRAM"));
  // Kept as one string such as "30,70"; it is not split or checked against the number of devices
  // at this point.
  o.push_back(value("split", Type::Text, std::nullopt,
                    "Share of the layers per device of a `--device 0,1` split, in `--device` order (such as 30,70 to "
                    "give a card on a slow PCIe link fewer layers) [default: in proportion to free VRAM]"));
  o.push_back(value("short", Type::U64, std::nullopt,
                    "Prompts shorter than this skip the batched prefill [default: from `torvex calibrate`, else 32]"));
  o.push_back(value("mmproj", Type::Path, std::nullopt,
                    "Multimodal projector (mmproj) GGUF used by `--image` (default: an `mmproj*.gguf` next to the "
                    "model; `none` loads no projector)"));
  return o;
}

// Options for running the server for other people, used by serve alone and read by read_hosting.
// They end up in the same command as the serve and engine options, so an id used here must not
// occur in those sets: the matches are keyed by id.
std::vector<OptionDef> hosting_options() {
  std::vector<OptionDef> o;
  o.push_back(value("api_keys", Type::Path, std::nullopt,
                    "File of customer keys, one `name key` pair a line (`#` comments). These keys reach only the chat "
                    "APIs and the model list, and each key's cached conversations are kept apart from the others'. "
                    "`--api-key` stays the admin key for every route. A changed file is read again before the next "
                    "request"));
  o.push_back(value("usage_log", Type::Path, std::nullopt,
                    "Append one JSON line per chat request (time, key name, token counts, timings, how it finished) to "
                    "this file"));
  // Limits without a default arrive as nullopt, which means no limit of this kind, so no number
  // has to be reserved for it.
  o.push_back(value("max_waiting", Type::U64, std::nullopt,
                    "Open connections (being read, generated or queued, health checks included); more get `503` with "
                    "`Retry-After` [default: no limit, requests wait in the queue]"));
  o.push_back(value("max_per_key", Type::U64, std::nullopt,
                    "Requests one customer key may have read, generated or queued at once; more get `429` with "
                    "`Retry-After` [default: no limit besides `--max-waiting`]"));
  o.push_back(list("allowed_hosts", Type::Text, true, std::nullopt,
                   "Extra `Host` header names accepted by the chat page, model list and stats, comma-separated. Needed "
                   "when the server is reached through a LAN name while bound to `0.0.0.0`. [default: "
                   "$TORVEX_ALLOWED_HOSTS]"));
  {
    // Split at commas and also repeatable, so "--cors-origin A,B" and giving the option twice
    // result in the same two entries.
    OptionDef cors = list("cors_origin", Type::Text, true, std::nullopt,
                          "Origins whose web pages may call the server from a browser (CORS), comma-separated, or `*` "
                          "for any. The responses then carry `Access-Control-Allow-*` headers and a preflight `OPTIONS` "
                          "gets `204` without a key; every other request still needs the key. [default: none, no CORS "
                          "headers]");
    // Help shows one ORIGIN as the placeholder in place of the derived CORS_ORIGIN.
    cors.value_name = "ORIGIN";
    o.push_back(std::move(cors));
  }
  o.push_back(flag("no_webui", "No chat page at `/`: it answers `404` like any unknown path (only the API is served)"));
  o.push_back(value("max_tokens", Type::U64, std::nullopt,
                    "Most reply tokens a request may ask for (and the default when it asks for none) [default: what "
                    "the context leaves]"));
  // Has a default of 1, so Hosting::parallel is a plain count. It is separate from
  // Engine::parallel_slots, which read_engine sets to 0 whatever is given here.
  o.push_back(value("parallel", Type::U64, "1",
                    "Requests answered at once (GPU): each gets its own slot of `--ctx` tokens of KV cache, and the "
                    "slots that decode share each forward, up to 4 at a time. Between the chunks of a prompt's prefill "
                    "the others decode for as long as the chunk took (a smaller `--chunk` gives shorter pauses). MTP "
                    "drafting is off"));
  {
    // Without the option the field is nullopt and not 0, so "no unloading requested" does not
    // depend on a special number of seconds.
    OptionDef unload = value("auto_unload", Type::U64, std::nullopt,
                             "Free the model (its VRAM and its memory in this process) after this many seconds without "
                             "a chat request. The next chat request loads it again, with the same options, and is "
                             "answered after the load");
    unload.value_name = "SECONDS";
    o.push_back(std::move(unload));
  }
  o.push_back(value("alias", Type::Text, std::nullopt,
                    "The model name in `/v1/models` and in the replies, whatever file is loaded [default: the file "
                    "name]. Clients configured for this name keep working when another model is loaded"));
  {
    OptionDef slots = value("slot_save_path", Type::Path, std::nullopt,
                            "Folder for `POST /slots/{id}?action=save|restore` (llama-server's endpoints, admin key): "
                            "a slot's cached prompt is written to a file there and read back later, also by another "
                            "server run of the same model and `--kv`. Without it the endpoints answer 501");
    slots.value_name = "DIR";
    o.push_back(std::move(slots));
  }
  return o;
}

// Copies only the ids; the options themselves stay with the caller. It has to run before the
// options are moved into a command, because a moved-from id is no longer reliable.
GroupDef group_of(std::string id, const std::vector<OptionDef>& members) {
  GroupDef g{std::move(id), {}};
  for (const auto& o : members) g.members.push_back(o.id);
  return g;
}

// Declares the own options as the group named after the command, then adds
// them; then the taken-over groups in order.
CommandDef assemble(std::string name, std::string about, std::vector<OptionDef> own,
                    std::vector<std::pair<std::string, std::vector<OptionDef>>> groups = {}) {
  CommandDef c;
  c.name = std::move(name);
  // A command without own options, such as stats, gets no group of its own, which avoids an empty
  // one.
  if (!own.empty()) {
    std::string id = c.name;
    // Makes the group id from the command name, "chat" giving "Chat". Plain ASCII arithmetic: the
    // name must be non-empty and begin with a lowercase letter, or the first character comes out
    // wrong.
    id[0] = static_cast<char>(id[0] - 'a' + 'A');
    c.groups.push_back(group_of(id, own));
  }
  // Own options come first and the shared groups after them, in the order of the groups argument.
  // The group above was filled before this loop empties own.
  for (auto& o : own) c.options.push_back(std::move(o));
  // groups is a by-value parameter, so the binding refers to this call's own copy and its options
  // can be moved out. Within the body the ids are again collected before the move.
  for (auto& [gid, members] : groups) {
    c.groups.push_back(group_of(gid, members));
    for (auto& o : members) c.options.push_back(std::move(o));
  }
  c.about = std::move(about);
  return c;
}

// The subcommand under calibrate. Many ids repeat those of its parent with other types or
// defaults, for example reps, which is "3" here and "2" there. That does not clash, because a
// subcommand's values live in their own nested Matches.
CommandDef spec_command() {
  std::vector<OptionDef> o;
  // Required here but optional on calibrate itself, so the model is given after the word spec and
  // read_spec can use the non-optional reader.
  o.push_back(required("model", Type::Path,
                       "The model to sweep (a folder is not accepted: the sweep writes one calibration file)"));
  o.push_back(list("tasks", Type::Text, true, "prose,coding",
                   "Tasks: `prose`, `coding`, `user:PATH` (a prompt file). Repeatable"));
  o.push_back(list("spec_types", Type::Text, true, "none,ngram-simple,ngram-mod,ngram-cache",
                   "Spec types: none, suffix, ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, ngram-cache"));
  o.push_back(list("draft_max", Type::U64, true, "4,8,16", "Maximum drafts verified per step"));
  o.push_back(list("ngram_n", Type::U64, true, "3,6,12", "N-gram lookup key lengths"));
  // A list of counts to try, unlike the engine option with this id, which takes at most one count.
  // It must be read with count_list; the default gives 0 and 2.
  o.push_back(list("mtp", Type::U64, true, "0,2", "MTP draft counts to combine with the lookup (main engine only)"));
  o.push_back(value("draft_model", Type::Path));
  o.push_back(backend_option());
  o.push_back(list("device", Type::U64, true, "0"));
  o.push_back(value("ctx", Type::U64AtLeast1, "4096"));
  o.push_back(list("vram_margin", Type::Text, false, "512"));
  o.push_back(choice("kv", kv_calibrate_choices(), "f16"));
  o.push_back(value("pp", Type::U64, "512"));
  o.push_back(value("tg", Type::U64, "128"));
  o.push_back(value("reps", Type::U64, "3"));
  o.push_back(value("samples", Type::U64, "24"));
  o.push_back(value("seed", Type::U64, "1"));
  o.push_back(value("out", Type::Path));
  o.push_back(flag("dry_run"));
  // Filled by hand and not through assemble, so the command has options but no option group.
  CommandDef c;
  c.name = "spec";
  for (auto& opt : o) c.options.push_back(std::move(opt));
  c.about =
      "Measure every combination of spec type, draft count and n-gram size on each task corpus, and store the best "
      "per task in the calibration file. Inkling 2 uses these with (or instead of) a DSpark draft; the main engine "
      "combines them with its MTP head";
  return c;
}

// Declares its own set in place of the engine options, so read_engine must not be called on its
// matches: ids such as "temp" do not exist here.
CommandDef calibrate_command() {
  std::vector<OptionDef> o;
  // Not marked required, so that "calibrate spec --model FILE" can leave out the parent's model.
  // Whoever uses the result has to handle the missing model.
  o.push_back(value("model", Type::Path, std::nullopt,
                    "The GGUF to calibrate, or a folder: every model in it (and its subfolders, as the chat page lists "
                    "them) is calibrated in turn. With the `spec` subcommand this may be omitted in favour of its own "
                    "--model"));
  o.push_back(value("ctx", Type::U64AtLeast1, "4096", "GPU context length used while measuring and assumed for the results"));
  o.push_back(list("vram_margin", Type::Text, true, "512", "VRAM left free per device, as `--vram-margin`"));
  o.push_back(backend_option());
  o.push_back(list("device", Type::U64, true, "0",
                   "GPU index, or several separated by commas (such as 0,1) to calibrate the layer split over those GPUs"));
  o.push_back(value("split", Type::Text, std::nullopt,
                    "Share of the layers per device, as `--split` of the other commands: calibrate with this split and "
                    "do not measure others"));
  {
    OptionDef lora = list("lora", Type::Text, false, std::nullopt,
                          "Accepted for consistency with the other commands; calibration always uses the base model");
    lora.value_name = "PATH:SCALE";
    o.push_back(std::move(lora));
  }
  o.push_back(choice("kv", kv_calibrate_choices(), "f16",
                     "KV cache format to calibrate with (q8/q4/q2 leave more VRAM for experts), as `--kv` of the runs "
                     "that use it"));
  o.push_back(flag("gpu", "Accepted for symmetry with the other commands: calibration always runs on the GPU"));
  o.push_back(value("mtp_model", Type::Path, std::nullopt,
                    "Standalone MTP head GGUF, as `--mtp-model` of the runs: calibrate the drafts with it"));
  o.push_back(value("draft_model", Type::Path, std::nullopt,
                    "Draft model (DFlash, EAGLE3 or a small model of the same vocabulary), as `--draft-model` of the "
                    "runs: calibrate the drafts with it"));
  o.push_back(value("samples", Type::U64, "24",
                    "Hard cap on benchmark samples: the search stops when this many have been taken, or earlier when "
                    "it has converged. One sample benchmarks the whole workload matrix (all --pp lengths of one task)"));
  // At least one repetition is enforced by the type, as a mean over none would be undefined. The
  // prompt depths in pp refuse 0 in the same way.
  o.push_back(value("reps", Type::U64AtLeast1, "2",
                    "Benchmark repetitions inside each sample; their mean is used and run-to-run spread is reported"));
  o.push_back(value("warmup", Type::U64, "0",
                    "Extra discarded run before each sample (off by default: it loads the model a second time)"));
  o.push_back(list("pp", Type::U64AtLeast1, true, "128,512,2048", "Prompt depths of the workload matrix, comma-separated"));
  o.push_back(value("tg", Type::U64, "64", "Tokens greedily decoded per workload"));
  // No default text: an absent list is read as nullopt and so differs from any list the user
  // typed. The sizes named in the help text are not filled in by the parser.
  o.push_back(list("chunk_values", Type::U64, true, std::nullopt,
                   "Prefill chunk sizes to search, comma-separated. [default: 256,512,1024,2048,4096]"));
  o.push_back(list("task", Type::Text, false, std::nullopt,
                   "Extra task corpus: `user:PATH` (a prompt file), `coding` or `prose`. Repeatable"));
  o.push_back(value("seed", Type::U64, "1", "Deterministic seed for the low-discrepancy coarse sweep and the search"));
  o.push_back(flag("dry_run",
                   "Print the derived knob space, workload matrix and sample plan, then exit without benchmarking"));
  o.push_back(value("timeout", Type::U64, "0",
                    "Per-sample time limit in seconds (0 = no limit). A timeout is recorded as a failed sample"));
  o.push_back(value("minutes", Type::U64, "30",
                    "Time limit of the search in minutes (0 = none): no sample starts after it, and the best point so "
                    "far is written. The baseline comes before it"));
  o.push_back(value("out", Type::Path, std::nullopt, "Keep the full benchmark report and sample trace in this directory"));
  // The description is passed empty and set further down. The own options are consumed by this
  // call, so no option may be added to o after it.
  CommandDef c = assemble("calibrate", {}, std::move(o));
  c.subcommands.push_back(spec_command());
  c.about =
      "Benchmark a budgeted search over prefill chunk, MTP drafts and the short-prompt threshold on this machine, and "
      "write the best point to the model's calibration file, which later runs read unless flags override";
  return c;
}

// Builds a new set of engine options on each call, because assemble takes its groups by value and
// empties them. No two commands share option objects.
std::vector<std::pair<std::string, std::vector<OptionDef>>> with_engine() { return {{"Engine", engine_options()}}; }

// Gives an option that is typed as -n only. The builder would also have made a long name "n";
// clearing it removes --n. The placeholder "N" remains, so it is shown as "-n <N>". The id is "n",
// whose count the readers ask for.
OptionDef short_n(std::string def, std::string help) {
  OptionDef n = value("n", Type::U64, std::move(def), std::move(help));
  n.long_name.clear();
  n.short_name = 'n';
  return n;
}

}  // namespace

// Builds the plain tree without --preset; build_cli adds that. A new command needs an entry here,
// a branch in read_variant and its name in kNames. Commands appear in the order they are pushed.
CommandDef build_command_tree() {
  CommandDef root;
  root.name = kProgramName;
  root.version = kProgramVersion;
  root.about = "Inference engine for Qwen3.5/3.6-family GGUF models";
  // A reference into root, not a copy, so the pushes below fill the tree that is returned.
  auto& subs = root.subcommands;

  subs.push_back(assemble("info", "Print model config and tensor type histogram", {required("model", Type::Path)}));

  subs.push_back(assemble(
      "score",
      R"x(Teacher-force token ids; print argmax and top-5 logprobs for each continuation position. Input JSON: {"prompt": [ids], "continuation": [ids]} ("-" reads stdin))x",
      {required("model", Type::Path), required("input", Type::Text)}, with_engine()));

  subs.push_back(assemble(
      "chat",
      "Interactive chat on stdin (greedy unless --temp; each turn prefills only what follows the previous turn's "
      "prompt and reply)",
      {required("model", Type::Path), value("system", Type::Text), short_n("2048", "Max tokens per reply"),
       list("image", Type::Text, false, std::nullopt,
            "Image path, data URL or http(s) URL (repeatable), attached to the conversation. Needs --mmproj (or a "
            "sibling mmproj next to the model)")},
      with_engine()));

  {
    CommandDef stats = assemble(
        "stats",
        "Print the tokens `serve` answered, by model and by API key name, over all runs. The totals are kept in "
        "usage.json next to the default models folder; delete that file to start again",
        {});
    // The alias is accepted when typed, but the parser reports the canonical "stats" as the
    // subcommand name, so the alias needs no entry in kNames or read_variant.
    stats.hidden_aliases.push_back("statistics");
    subs.push_back(std::move(stats));
  }

  subs.push_back(assemble("update",
                          "Replace this binary with the newest GitHub release (Linux and Windows x86_64). The old one "
                          "is kept as `<name>.old`",
                          {flag("check", "Only say whether a newer release is out")}));

  {
    std::vector<OptionDef> own;
    // Optional here, unlike for the other commands that run a model, since the server can start
    // without one and load it later. It is read with opt_text for that reason.
    own.push_back(value("model", Type::Path));
    own.push_back(value("models_dir", Type::Path, std::nullopt,
                        R"x(Folder of .gguf models the chat page offers [default: $XDG_DATA_HOME/pelmoro_torvex/models, %LOCALAPPDATA%\pelmoro_torvex\models on Windows, else ~/.local/share/pelmoro_torvex/models])x"));
    own.push_back(value("addr", Type::Text, "127.0.0.1:8080"));
    own.push_back(flag("open",
                       "Open the chat page in the browser (if the address is taken, open it and exit: torvex already "
                       "runs there)"));
    own.push_back(value("api_key", Type::Text, std::nullopt,
                        "Require `Authorization: Bearer <key>` on every request [default: $TORVEX_API_KEY, which keeps "
                        "the key out of the process list]"));
    own.push_back(value("mcp", Type::Path, std::nullopt,
                        R"x(MCP servers whose tools the chat page may call: a JSON file `{"mcpServers": {"name": {"command": .., "args": [..], "env": {..}} | {"url": .., "headers": {..}}}}` [default: $TORVEX_MCP, else mcp.json beside the default models folder]. The servers start when the page first asks for them)x"));
    // Three groups result: "Serve" from the own options, then "Hosting", then "Engine". The two
    // readers for the shared groups both run on this one command's matches.
    subs.push_back(assemble(
        "serve",
        "OpenAI-compatible HTTP server: POST /v1/chat/completions (streaming or not), GET /v1/models, and the "
        "Anthropic POST /v1/messages. One request at a time unless `--parallel`; temperature, top_k, top_p and seed "
        "are honored, greedy when left out. A request that extends the previous one's messages prefills only the new "
        "part (usage.prompt_tokens_details.cached_tokens); one that keeps only the system prompt and tools (a "
        "compacted conversation) starts after them. GET / is a chat page that can also switch between the models in "
        "`--models-dir` (POST /api/load), so the server can start without `--model`",
        std::move(own), {{"Hosting", hosting_options()}, {"Engine", engine_options()}}));
  }

  subs.push_back(calibrate_command());

  // One device index, not a list, so it is read with count. Naming "0,1" here is refused, as the
  // value is a single number.
  subs.push_back(assemble(
      "check",
      "Check that every Vulkan pipeline this model needs fits the device's `maxComputeSharedMemorySize`, naming the "
      "kernel, specialization, bytes needed and limit when one does not; exits non-zero on overflow. No model is "
      "loaded, no weight uploaded and no pipeline created: it is SPIR-V plus spec-constant arithmetic only",
      {required("model", Type::Path), backend_option(), value("device", Type::U64, "0")}));

  // The output-path type refuses "-" for json_out, which keeps the JSON out of standard output.
  // The default "512,4096" for pp stands for two prompt lengths.
  subs.push_back(assemble(
      "bench",
      "Speed test: for each prompt length, prefill that many tokens of prose, then greedily decode `tg` more at that "
      "depth. Prints prefill and decode tok/s as mean (min-max) over `reps` runs. `--ctx` grows to fit. `--json-out "
      "PATH` also writes the same numbers as one `torvex.bench.v1` JSON object plus a newline (`-` is rejected: "
      "stdout keeps the text block)",
      {required("model", Type::Path), list("pp", Type::U64AtLeast1, true, "512,4096"), value("tg", Type::U64, "128"),
       value("reps", Type::U64AtLeast1, "3"), value("json_out", Type::OutputPath),
       value("prompt_file", Type::Path, std::nullopt,
             "Prefill this text file instead of the built-in paragraph (repeated when shorter than `--pp`). The "
             "built-in prose routes few experts; a real prompt shows what a first request costs")},
      with_engine()));

  // ctx_len is a separate id from the engine's ctx, and this command has both: --ctx-len sets the
  // length of a scored chunk and --ctx the context length.
  subs.push_back(assemble(
      "perplexity",
      "Perplexity over a text file as llama-perplexity computes it: chunks of `ctx-len` tokens, each from an empty "
      "context, scored over their second half (the first half prefilled, the rest decoded token by token). "
      "`--kld-base` writes the log-probabilities in llama-perplexity's format, so `llama-perplexity -m MODEL "
      "--kl-divergence --kl-divergence-base FILE` compares llama.cpp's logits with these (KLD, top-token agreement "
      "and both perplexities) on the same tokens",
      {required("model", Type::Path), required("file", Type::Path), value("ctx_len", Type::U64, "512"),
       value("chunks", Type::U64, std::nullopt, "Score only the first N chunks"), value("kld_base", Type::Path)},
      with_engine()));

  subs.push_back(assemble("interface",
                          "Ask for the model, the mode and the main settings in the terminal, then run the command "
                          "they make",
                          {value("models_dir", Type::Path, std::nullopt,
                                 "Folder of .gguf models to list, as `--models-dir` of `serve`")}));

  // Uses the same -n option as chat with a smaller default, 32 against 2048. The default belongs
  // to the command, so it is fixed by the declaration and not by the reader.
  subs.push_back(assemble(
      "generate", "Text generation (greedy unless --temp)",
      {required("model", Type::Path),
       required("prompt", Type::Text, R"x(Prompt text ("-" reads stdin; long prompts exceed the 128 KiB argument limit))x"),
       short_n("32", ""),
       list("image", Type::Text, false, std::nullopt,
            "Image path, data URL or http(s) URL (repeatable). Each is inserted where the prompt has `<image>`; "
            "without placeholders all images are prepended. Needs --mmproj (or a sibling mmproj next to the model)")},
      with_engine()));
  return root;
}

// The tree to parse against when presets are supported. The matches of a parse point into the
// returned root, so the caller must keep it alive as long as they are used.
CommandDef build_cli() {
  CommandDef root = build_command_tree();
  // Reaches the direct children of root only, so calibrate takes --preset while its nested spec
  // does not. Iterating by reference matters: a copy would lose the added option.
  for (auto& sub : root.subcommands) {
    OptionDef preset = value("preset", Type::Path, std::nullopt,
                             "Read flags from FILE (`name = value` lines, see docs/USAGE.md); flags given here win");
    preset.value_name = "FILE";
    // Appended after assemble has built the groups, so the option comes last and is a member of no
    // group.
    sub.options.push_back(std::move(preset));
  }
  return root;
}

// Valid only for commands assembled with engine_options, since the first missing id aborts. The
// plain readers are for options with a default or switches, and the opt_ readers for those that
// may be absent. When a default is added or dropped in the declaration, the reader and the field
// type have to follow.
Engine read_engine(const Matches& m) {
  Engine e;
  e.gpu = m.flag("gpu");
  e.fast_cpu = m.flag("fast_cpu");
  e.ctx = m.count("ctx");
  e.chunk = m.opt_count("chunk");
  e.vram_margin = m.text_list("vram_margin");
  e.mtp = m.opt_count("mtp");
  e.mtp_model = m.opt_text("mtp_model");
  e.draft_model = m.opt_text("draft_model");
  e.spec_type = m.text("spec_type");
  e.spec_draft_n_max = m.count("spec_draft_n_max");
  e.spec_ngram_size_n = m.count("spec_ngram_size_n");
  e.spec_ngram_size_m = m.count("spec_ngram_size_m");
  e.spec_ngram_min_hits = m.u16("spec_ngram_min_hits");
  e.lookup_cache_static = m.opt_text("lookup_cache_static");
  e.lookup_cache_dynamic = m.opt_text("lookup_cache_dynamic");
  e.prompt_cache = m.opt_text("prompt_cache");
  e.temp = m.f32("temp");
  e.top_k = m.count("top_k");
  e.top_p = m.f32("top_p");
  e.min_p = m.f32("min_p");
  e.presence_penalty = m.f32("presence_penalty");
  e.frequency_penalty = m.f32("frequency_penalty");
  e.repeat_penalty = m.f32("repeat_penalty");
  e.penalty_last_n = m.i32("penalty_last_n");
  e.dry_multiplier = m.f32("dry_multiplier");
  e.dry_base = m.f32("dry_base");
  e.dry_allowed_length = m.count("dry_allowed_length");
  e.seed = m.opt_count("seed");
  e.force_sampling = m.flag("force_sampling");
  e.threads = m.opt_count("threads");
  e.llama_numerics = m.flag("llama_numerics");
  e.fixed_experts = m.flag("fixed_experts");
  e.ple = m.opt_text("ple");
  e.ram_margin = m.count("ram_margin");
  e.max_ram = m.count("max_ram");
  e.cache_ram = m.count("cache_ram");
  e.lora = m.text_list("lora");
  e.preserve_thinking = m.flag("preserve_thinking");
  e.think_default = m.flag("think_default");
  e.thinking_budget = m.count("thinking_budget");
  e.kv = m.text("kv");
  e.k = m.opt_text("k");
  e.v = m.opt_text("v");
  e.backend = m.opt_text("backend");
  e.device = m.count_list("device");
  e.split = m.opt_text("split");
  // The trailing underscore is there because short is a C++ keyword; the option id has no such
  // limit.
  e.short_ = m.opt_count("short");
  e.mmproj = m.opt_text("mmproj");
  // These two fields have no option behind them. They are set to fixed starting values here, so
  // the result does not depend on anything typed.
  e.parallel_slots = 0;
  e.cpu_fallback = false;
  return e;
}

// Works only on the matches of serve, the one command that declares this group. The limits stay
// optional so that "not given" is passed on as it is.
Hosting read_hosting(const Matches& m) {
  Hosting h;
  h.api_keys = m.opt_text("api_keys");
  h.usage_log = m.opt_text("usage_log");
  h.max_waiting = m.opt_count("max_waiting");
  h.max_per_key = m.opt_count("max_per_key");
  h.allowed_hosts = m.text_list("allowed_hosts");
  h.cors_origin = m.text_list("cors_origin");
  h.no_webui = m.flag("no_webui");
  h.max_tokens = m.opt_count("max_tokens");
  h.parallel = m.count("parallel");
  h.auto_unload = m.opt_count("auto_unload");
  h.alias = m.opt_text("alias");
  h.slot_save_path = m.opt_text("slot_save_path");
  return h;
}

// Takes the nested matches of the spec subcommand, not those of calibrate. Both define ids such as
// "ctx" and "seed", so passing the parent would pick up its values until an id that only spec has,
// such as "tasks", aborted.
Spec read_spec(const Matches& m) {
  Spec s;
  s.model = m.text("model");
  s.tasks = m.text_list("tasks");
  s.spec_types = m.text_list("spec_types");
  s.draft_max = m.count_list("draft_max");
  s.ngram_n = m.count_list("ngram_n");
  s.mtp = m.count_list("mtp");
  s.draft_model = m.opt_text("draft_model");
  s.backend = m.opt_text("backend");
  s.device = m.count_list("device");
  s.ctx = m.count("ctx");
  s.vram_margin = m.text_list("vram_margin");
  s.kv = m.text("kv");
  s.pp = m.count("pp");
  s.tg = m.count("tg");
  s.reps = m.count("reps");
  s.samples = m.count("samples");
  s.seed = m.count("seed");
  s.out = m.opt_text("out");
  s.dry_run = m.flag("dry_run");
  return s;
}

namespace {

// Turns the matches of one subcommand into the struct of the same command. The name must come from
// kNames, because the last return takes every name without a branch above it. The short cases fill
// their structs by position, so the arguments have to keep the order of the struct's fields.
CliCommand read_variant(std::string_view name, const Matches& m) {
  if (name == "info") return cli::Info{m.text("model")};
  if (name == "score") return cli::Score{m.text("model"), m.text("input"), read_engine(m)};
  if (name == "chat")
    return cli::Chat{m.text("model"), m.opt_text("system"), m.count("n"), m.text_list("image"), read_engine(m)};
  if (name == "stats") return cli::Stats{};
  if (name == "update") return cli::Update{m.flag("check")};
  if (name == "serve") {
    cli::Serve s;
    s.model = m.opt_text("model");
    s.models_dir = m.opt_text("models_dir");
    s.addr = m.text("addr");
    s.open = m.flag("open");
    s.api_key = m.opt_text("api_key");
    s.mcp = m.opt_text("mcp");
    s.hosting = read_hosting(m);
    s.engine = read_engine(m);
    return s;
  }
  // The options given before the word spec are read as well, so both sets of values are available
  // when the subcommand is used.
  if (name == "calibrate") {
    cli::Calibrate c;
    c.model = m.opt_text("model");
    c.ctx = m.count("ctx");
    c.vram_margin = m.text_list("vram_margin");
    c.backend = m.opt_text("backend");
    c.device = m.count_list("device");
    c.split = m.opt_text("split");
    c.lora = m.text_list("lora");
    c.kv = m.text("kv");
    c.gpu = m.flag("gpu");
    c.mtp_model = m.opt_text("mtp_model");
    c.draft_model = m.opt_text("draft_model");
    c.samples = m.count("samples");
    c.reps = m.count("reps");
    c.warmup = m.count("warmup");
    c.pp = m.count_list("pp");
    c.tg = m.count("tg");
    c.chunk_values = m.opt_count_list("chunk_values");
    c.task = m.text_list("task");
    c.seed = m.count("seed");
    c.dry_run = m.flag("dry_run");
    c.timeout = m.count("timeout");
    c.minutes = m.count("minutes");
    c.out = m.opt_text("out");
    // Filled only when spec was chosen; without it the field keeps its initial state. Testing the
    // pointer too keeps the dereference valid.
    if (m.subcommand_name == "spec" && m.subcommand) c.spec = read_spec(*m.subcommand);
    return c;
  }
  if (name == "check") return cli::Check{m.text("model"), m.opt_text("backend"), m.count("device")};
  if (name == "bench")
    return cli::Bench{m.text("model"),        m.count_list("pp"),        m.count("tg"), m.count("reps"),
                      m.opt_text("json_out"), m.opt_text("prompt_file"), read_engine(m)};
  if (name == "perplexity")
    return cli::Perplexity{m.text("model"),       m.text("file"),         m.count("ctx_len"),
                           m.opt_count("chunks"), m.opt_text("kld_base"), read_engine(m)};
  if (name == "interface") return cli::Interface{m.opt_text("models_dir")};
  // generate
  return cli::Generate{m.text("model"), m.text("prompt"), m.count("n"), m.text_list("image"), read_engine(m)};
}

// Serves two lookups: read_cli_command searches it by name, and command_name indexes it with the
// position of the active alternative. The order must therefore equal the order of alternatives in
// CliCommand, and inserting a name in one place means inserting it at the same place in the other.
constexpr const char* kNames[] = {"info",      "score", "chat",  "stats",      "update",    "serve",
                                  "calibrate", "check", "bench", "perplexity", "interface", "generate"};

}  // namespace

// Takes the top-level matches. The result is nullopt when no subcommand was given, which leaves it
// to the caller to decide what a bare program name does.
std::optional<CliCommand> read_cli_command(const Matches& top) {
  if (!top.subcommand) return std::nullopt;
  // Only names in the table reach read_variant, which keeps its final generate case from catching
  // anything else. A command that is in the tree but not in the table ends in the nullopt below.
  for (const char* name : kNames)
    if (top.subcommand_name == name) return read_variant(name, *top.subcommand);
  return std::nullopt;
}

// Uses the variant's index, so for a Stats value, the fourth alternative, index 3 gives "stats".
// The string is a literal and stays valid for the whole run.
const char* command_name(const CliCommand& cmd) { return kNames[cmd.index()]; }

// Gives access to the engine settings of whichever command is held, for changing them in place, or
// null when its struct has no engine member; callers must test for null. The pointer leads into
// cmd and is invalid once cmd is destroyed or given another alternative.
Engine* engine_of(CliCommand& cmd) {
  return std::visit(
      [](auto& c) -> Engine* {
        // Decided at compile time for each alternative, so a new command struct with an engine
        // member is covered without a change here. The explicit Engine* return type gives both
        // branches one type, which std::visit requires across all alternatives.
        if constexpr (requires { c.engine; }) {
          return &c.engine;
        } else {
          return nullptr;
        }
      },
      cmd);
}

}  // namespace torvex
