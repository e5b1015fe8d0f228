#include "cache/config_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

namespace kestrin {

namespace {

using nlohmann::json;

// A value quoted in a configuration line is cut here.
constexpr std::size_t kMaxShownValueBytes = 64;

void exit_if(const std::string& fault) {
  if (!fault.empty()) exit_with_config_error(fault);
}

[[noreturn]] void exit_with_count_error(const char* key) {
  exit_with_config_error(std::string(key) + " must be a number from 0 to 18446744073709551615");
}

// A configuration number as an unsigned 64-bit integer: floating values are truncated toward
// zero. Other JSON types throw the library's type_error. A negative integer, or a floating value
// that cannot be truncated into the range, is a configuration error naming `key`.
std::uint64_t read_count(json& value, const char* key) {
  // A negative count would otherwise read as a huge one, which can pass the power-of-two rules.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    exit_with_count_error(key);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Truncation toward zero is defined only for values whose integral part fits.
    if (!(number > -1.0 && number < 18446744073709551616.0)) exit_with_count_error(key);
    return static_cast<std::uint64_t>(number);
  }
  return value.get<std::uint64_t>();
}

// The seed is a bit pattern, not a count: a negative integer keeps its two's-complement bits.
std::uint64_t read_seed(json& value) {
  if (value.is_number_integer()) return value.get<std::uint64_t>();
  return read_count(value, "seed");
}

BlockType block_type_or_exit(const std::string& word) {
  if (const std::optional<BlockType> type = block_type_of_word(word)) return *type;
  exit_with_config_error("ERROR: Unknown block type: " + word.substr(0, kMaxShownValueBytes) +
                         (word.size() > kMaxShownValueBytes ? "..." : ""));
}

[[noreturn]] void exit_with_library_error(const json::exception& error) {
  exit_with_config_error(std::string("ERROR: Failed to read cache config: ") + error.what());
}

// The cache's keys, in the order a cache has always read them. The blocks' entries are
// counted first, outside the trap, so that a top level that is not an object leaves as the
// library's exception.
CacheSettings read_cache_part(json& document) {
  // Entries of "blocks": absent or null 0, an array or object its element count, any other
  // value 1.
  const std::uint64_t block_count = document["blocks"].size();
  exit_if(block_count_fault(block_count));
  CacheSettings settings;
  settings.blocks.resize(block_count);
  try {
    json& cache = document["cache"];
    settings.num_of_quanta = read_count(cache["num_of_quanta"], "num_of_quanta");
    if (!is_power_of_two(settings.num_of_quanta)) {
      exit_with_config_error("num_of_quanta is not a power of 2");
    }
    settings.capacity = read_count(cache["capacity"], "capacity");
    if (!is_power_of_two(settings.capacity)) {
      exit_with_config_error("cache_capacity is not a power of 2");
    }
    exit_if(quanta_fault(settings.capacity, settings.num_of_quanta));
    settings.sample_rate = read_count(cache["sample_rate"], "sample_rate");
    exit_if(sample_rate_fault(settings.sample_rate));
    settings.aging_window_multiplier =
        read_count(cache["aging_window_multiplier"], "aging_window_multiplier");
    settings.seed = read_seed(cache["seed"]);
    settings.sample_size = read_count(cache["sample_size"], "sample_size");
    // Optional: absent or null keeps the strict admission (refused only when worth less).
    if (cache.contains("lfu_admission_margin") && !cache["lfu_admission_margin"].is_null()) {
      settings.lfu_admission_margin =
          read_count(cache["lfu_admission_margin"], "lfu_admission_margin");
    }
    // Optional: absent or null keeps the wall clock. Counting operations makes a run repeat
    // exactly, and tells apart accesses inside one millisecond.
    if (cache.contains("clock") && !cache["clock"].is_null()) {
      const std::string word = cache["clock"].get<std::string>();
      if (word == "operations") {
        settings.clock = ClockKind::kOperationCount;
      } else if (word != "wall") {
        exit_with_config_error("cache clock must be \"wall\" or \"operations\"");
      }
    }

    json& sketch = document["count_min_sketch"];
    settings.sketch_error = sketch["error"].get<double>();
    settings.sketch_probability = sketch["probability"].get<double>();
    exit_if(sketch_fault(settings.sketch_error, settings.sketch_probability));
    // Optional: absent or null keeps 32-bit counters.
    if (sketch.contains("counter_bits") && !sketch["counter_bits"].is_null()) {
      settings.sketch_counter_bits = read_count(sketch["counter_bits"], "counter_bits");
      exit_if(sketch_counter_bits_fault(settings.sketch_counter_bits));
    }
    exit_if(sketch_size_fault(settings.capacity, settings.sketch_error,
                              settings.sketch_probability, settings.sketch_counter_bits));

    json& blocks = document["blocks"];
    for (std::uint64_t i = 0; i < block_count; ++i) {
      json& entry = blocks[i];
      const std::string type = entry["type"].get<std::string>();
      BlockSettings& block = settings.blocks[i];
      block.initial_quanta = read_count(entry["initial_quanta"], "initial_quanta");
      exit_if(initial_quanta_fault(i, block.initial_quanta, settings.num_of_quanta));
      block.type = block_type_or_exit(type);
    }
  } catch (const json::exception& error) {
    exit_with_library_error(error);
  }
  return settings;
}

// The optional "adaptation" object: absent or null keeps the live-cache rule, and so does each
// member left out.
AdaptationSettings read_adaptation(json& document) {
  AdaptationSettings adaptation;
  json& object = document["adaptation"];
  if (object.is_null()) return adaptation;
  if (!object.is_object()) exit_with_config_error("adaptation must be an object");
  if (object.contains("reference")) {
    const std::string word = object["reference"].get<std::string>();
    const std::optional<DecisionReference> reference = decision_reference_of_word(word);
    if (!reference) exit_with_config_error("adaptation reference must be \"live\" or \"shadow\"");
    adaptation.reference = *reference;
  }
  if (object.contains("min_z")) adaptation.min_z = object["min_z"].get<double>();
  if (object.contains("min_sampled_accesses")) {
    adaptation.min_sampled_accesses =
        read_count(object["min_sampled_accesses"], "min_sampled_accesses");
  }
  if (object.contains("max_quanta_per_decision")) {
    adaptation.max_quanta_per_decision =
        read_count(object["max_quanta_per_decision"], "max_quanta_per_decision");
  }
  if (object.contains("early_z")) adaptation.early_z = object["early_z"].get<double>();
  if (object.contains("reversal_z")) adaptation.reversal_z = object["reversal_z"].get<double>();
  if (object.contains("accelerate")) adaptation.accelerate = object["accelerate"].get<bool>();
  if (object.contains("jump_z")) adaptation.jump_z = object["jump_z"].get<double>();
  if (object.contains("accelerate_by_source")) {
    adaptation.accelerate_by_source = object["accelerate_by_source"].get<bool>();
  }
  if (object.contains("count_test")) adaptation.count_test = object["count_test"].get<bool>();
  if (object.contains("jump_cost_z")) {
    adaptation.jump_cost_z = object["jump_cost_z"].get<double>();
  }
  if (object.contains("jumps_into_first_block")) {
    adaptation.jumps_into_first_block = object["jumps_into_first_block"].get<bool>();
  }
  exit_if(adaptation_fault(adaptation));
  return adaptation;
}

// The controller's own keys and checks, after the cache's reading accepted the same document.
void read_controller_part(json& document, CacheSettings& settings) {
  try {
    json& cache = document["cache"];
    const std::uint64_t num_of_blocks = read_count(cache["num_of_blocks"], "num_of_blocks");
    exit_if(too_few_blocks_fault(num_of_blocks));
    exit_if(too_many_blocks_fault(num_of_blocks));
    if (settings.blocks.size() != num_of_blocks) {
      exit_with_config_error("mismatch between the number of blocks and their definitions");
    }
    // The cache's reading took every block's type and quanta; only their total is new here,
    // wrapping at 2^64 as a file's always has.
    std::uint64_t total_quanta = 0;
    for (const BlockSettings& block : settings.blocks) total_quanta += block.initial_quanta;
    exit_if(block_total_fault(total_quanta, settings.num_of_quanta));
    settings.decision_window_multiplier =
        read_count(cache["decision_window_multiplier"], "decision_window_multiplier");
    settings.adaptation = read_adaptation(document);
  } catch (const json::exception& error) {
    exit_with_library_error(error);
  }
}

}  // namespace

void exit_with_config_error(const std::string& message) {
  std::cerr << printable_line(message) << std::endl;
  std::exit(1);
}

namespace {

// Length of the UTF-8 sequence starting at text[at], or 0 when it is not valid UTF-8 (overlong
// forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string printable_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    const std::size_t width = (length == 0 || byte < 0x20 || byte == 0x7F) ? 4 : length;
    if (line.size() + width > kMaxLineBytes) return line + "...";
    if (width == 4) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
      ++at;
    } else {
      line.append(text.substr(at, length));
      at += length;
    }
  }
  return line;
}

ConfigText read_config_or_exit(const std::string& path) {
  const std::string cannot_open = "ERROR: Failed to open config file: " + path;
  // Non-blocking, so that a named pipe without a writer cannot hold the caller; only a regular
  // file is read at all, so that a device cannot feed it without end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) exit_with_config_error(cannot_open);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    exit_with_config_error(cannot_open);
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxConfigBytes) {
    ::close(fd);
    exit_with_config_error("ERROR: Config file is larger than " + std::to_string(kMaxConfigBytes) +
                           " bytes: " + path);
  }
  ConfigText config{path, {}};
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || config.text.size() + static_cast<std::size_t>(got) > kMaxConfigBytes) {
      ::close(fd);
      exit_with_config_error(cannot_open);
    }
    if (got == 0) break;
    config.text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return config;
}

CacheSettings read_cache_settings_or_exit(const ConfigText& config) {
  try {
    json document = json::parse(config.text);
    return read_cache_part(document);
  } catch (const json::exception& error) {
    throw ConfigTextError(printable_line(error.what()));
  }
}

CacheSettings read_kestrin_settings_or_exit(const ConfigText& config) {
  try {
    json document = json::parse(config.text);
    CacheSettings settings = read_cache_part(document);
    read_controller_part(document, settings);
    return settings;
  } catch (const json::exception& error) {
    throw ConfigTextError(printable_line(error.what()));
  }
}

std::string to_config_text(const CacheSettings& settings) {
  json blocks = json::array();
  for (const BlockSettings& block : settings.blocks) {
    blocks.push_back(
        {{"type", word_of_block_type(block.type)}, {"initial_quanta", block.initial_quanta}});
  }
  json document = {
      {"cache",
       {{"capacity", settings.capacity},
        {"num_of_quanta", settings.num_of_quanta},
        {"num_of_blocks", settings.blocks.size()},
        {"sample_rate", settings.sample_rate},
        {"aging_window_multiplier", settings.aging_window_multiplier},
        {"decision_window_multiplier", settings.decision_window_multiplier},
        {"seed", settings.seed},
        {"sample_size", settings.sample_size}}},
      {"count_min_sketch",
       {{"error", settings.sketch_error}, {"probability", settings.sketch_probability}}},
      {"blocks", blocks}};
  if (settings.lfu_admission_margin) {
    document["cache"]["lfu_admission_margin"] = *settings.lfu_admission_margin;
  }
  if (settings.clock == ClockKind::kOperationCount) document["cache"]["clock"] = "operations";
  if (settings.sketch_counter_bits != CacheSettings{}.sketch_counter_bits) {
    document["count_min_sketch"]["counter_bits"] = settings.sketch_counter_bits;
  }
  // Written only when it differs from the live-cache rule, so that older files read back as they
  // were written.
  const AdaptationSettings& adaptation = settings.adaptation;
  if (adaptation != AdaptationSettings{}) {
    json& object = document["adaptation"];
    object = json::object();
    if (adaptation.reference != AdaptationSettings{}.reference) {
      object["reference"] = word_of_decision_reference(adaptation.reference);
    }
    if (adaptation.min_z != AdaptationSettings{}.min_z) object["min_z"] = adaptation.min_z;
    if (adaptation.min_sampled_accesses != AdaptationSettings{}.min_sampled_accesses) {
      object["min_sampled_accesses"] = adaptation.min_sampled_accesses;
    }
    if (adaptation.max_quanta_per_decision != AdaptationSettings{}.max_quanta_per_decision) {
      object["max_quanta_per_decision"] = adaptation.max_quanta_per_decision;
    }
    if (adaptation.early_z != AdaptationSettings{}.early_z) object["early_z"] = adaptation.early_z;
    if (adaptation.reversal_z != AdaptationSettings{}.reversal_z) {
      object["reversal_z"] = adaptation.reversal_z;
    }
    if (adaptation.accelerate) object["accelerate"] = true;
    if (adaptation.jump_z != AdaptationSettings{}.jump_z) object["jump_z"] = adaptation.jump_z;
    if (adaptation.accelerate_by_source) object["accelerate_by_source"] = true;
    if (adaptation.count_test) object["count_test"] = true;
    if (adaptation.jump_cost_z != AdaptationSettings{}.jump_cost_z) {
      object["jump_cost_z"] = adaptation.jump_cost_z;
    }
    if (adaptation.jumps_into_first_block) object["jumps_into_first_block"] = true;
  }
  return document.dump(2);
}

}  // namespace kestrin
