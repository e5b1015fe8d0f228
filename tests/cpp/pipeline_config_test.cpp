/*
 * Feeds the cache constructor configurations and checks which of three ways it goes. A fault in
 * the values ends the process with status 1 and one line, text that is not a JSON object throws
 * ConfigTextError, and an accepted configuration shows up in the getters of the built cache. Most
 * cases start from the default configuration, change a value or two, write the result to a
 * temporary file and pass its path on. Exits are observed in death-test children, which run the
 * test body again, so whatever a body sets up must bear being done twice.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "cache/pipeline_cache.h"
#include "tests/cpp/test_support.h"

namespace kestrin {
namespace {

using nlohmann::json;
using test::default_config;
using test::exact_line;
using test::TempConfigFile;

// The text stops inside the bracket; type_error supplies the rest of the tag.
const std::string kLibraryError = "ERROR: Failed to read cache config: [json.exception.";
// Begins with a space because rows put the name of the setting in front. The upper limit is 2^64 -
// 1.
const std::string kOutOfRange = " must be a number from 0 to 18446744073709551615";

struct ConfigErrorCase {
  const char* name;
  std::function<void(json&)> change;
  std::string message;
};

// GoogleTest finds this function by the argument's type and prints the row's name in its messages.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const ConfigErrorCase& row, std::ostream* out) { *out << row.name; }

// Every configuration error ends the process with exit status 1 and exactly one line.
class ConfigReaderDeathTest : public ::testing::TestWithParam<ConfigErrorCase> {
 protected:
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_P(ConfigReaderDeathTest, EndsTheProcessWithOneLine) {
  json config = default_config();
  GetParam().change(config);
  // The lines expected here name no path, so it does not matter what the temporary file is called,
  // nor whether a death-test child gives its own copy another name.
  const TempConfigFile file(config);
  EXPECT_EXIT(PipelineCache(false, file.path()), ::testing::ExitedWithCode(1),
              exact_line(GetParam().message));
  EXPECT_EXIT(PipelineCache(true, file.path()), ::testing::ExitedWithCode(1),
              exact_line(GetParam().message));
}

// The change runs long after this call, so the value is captured by copy; the captured section and
// key pointers must refer to string literals. Assigning through operator[] creates a member that
// is absent, which lets rows set optional settings too.
ConfigErrorCase set_key(const char* name, const char* section, const char* key, json value,
                        std::string message) {
  return {name, [=](json& config) { config[section][key] = value; }, std::move(message)};
}

ConfigErrorCase erase_key(const char* name, const char* section, const char* key,
                          std::string message) {
  return {name, [=](json& config) { config[section].erase(key); }, std::move(message)};
}

ConfigErrorCase change(const char* name, std::function<void(json&)> change, std::string message) {
  return {name, std::move(change), std::move(message)};
}

// type_error(302, "x") gives "ERROR: Failed to read cache config: [json.exception.type_error.302]
// x". In these tables 302 stands with a value of the wrong type and 305 with indexing into
// something that cannot be indexed that way.
std::string type_error(int id, const std::string& text) {
  return kLibraryError + "type_error." + std::to_string(id) + "] " + text;
}

const std::string kQuantaNotPowerOfTwo = "num_of_quanta is not a power of 2";
const std::string kCapacityNotPowerOfTwo = "cache_capacity is not a power of 2";
const std::string kSampleRateNotPowerOfTwo = "sample_rate is not a power of 2";
const std::string kQuantaAboveCapacity = "num_of_quanta must be from 1 to the capacity";
// 4294967296 is 2^32. The width of the sketch grows as 2 / error and is a 32-bit number, so the
// quotient has to stay below that.
const std::string kBadSketchError =
    "count_min_sketch error must be positive and finite, with 2 / error below 4294967296";
const std::string kBadSketchProbability =
    "count_min_sketch probability must be at least 0 and below 1";

// Fractions are cut off before the check: 0.9 becomes 0 and 63.99 becomes 63, neither a power of
// 2. QuantaAboveCapacity passes the power-of-2 checks, but 64 items in 128 quanta would be 0 items
// each.
INSTANTIATE_TEST_SUITE_P(
    PowersOfTwo, ConfigReaderDeathTest,
    ::testing::Values(
        set_key("QuantaZero", "cache", "num_of_quanta", 0, kQuantaNotPowerOfTwo),
        set_key("QuantaThree", "cache", "num_of_quanta", 3, kQuantaNotPowerOfTwo),
        set_key("QuantaNegative", "cache", "num_of_quanta", -8, "num_of_quanta" + kOutOfRange),
        set_key("QuantaBelowOne", "cache", "num_of_quanta", 0.9, kQuantaNotPowerOfTwo),
        set_key("CapacityZero", "cache", "capacity", 0, kCapacityNotPowerOfTwo),
        set_key("CapacityThree", "cache", "capacity", 3, kCapacityNotPowerOfTwo),
        set_key("CapacityTruncatedToSixtyThree", "cache", "capacity", 63.99,
                kCapacityNotPowerOfTwo),
        // A negative integer is out of range, not 2^64 minus something.
        set_key("CapacityAllOnes", "cache", "capacity", -1, "capacity" + kOutOfRange),
        set_key("CapacityMostNegative", "cache", "capacity", INT64_MIN, "capacity" + kOutOfRange),
        // A quantum of no items would make a cache that holds nothing.
        set_key("QuantaAboveCapacity", "cache", "num_of_quanta", 128, kQuantaAboveCapacity),
        set_key("SampleRateZero", "cache", "sample_rate", 0, kSampleRateNotPowerOfTwo),
        set_key("SampleRateSix", "cache", "sample_rate", 6, kSampleRateNotPowerOfTwo),
        // The checks run in reading order: the number of quanta first.
        change(
            "QuantaBeforeCapacity",
            [](json& c) {
              // Two values are bad, yet the process ends at the first, so a single line comes out
              // and the row fixes which one it is.
              c["cache"]["num_of_quanta"] = 3;
              c["cache"]["capacity"] = 3;
            },
            kQuantaNotPowerOfTwo),
        change(
            "CapacityBeforeSampleRate",
            [](json& c) {
              c["cache"]["capacity"] = 5;
              c["cache"]["sample_rate"] = 5;
            },
            kCapacityNotPowerOfTwo)),
    [](const ::testing::TestParamInfo<ConfigErrorCase>& row) { return row.param.name; });

// Each block's quanta are compared with the total of 8, so 9 is the smallest number refused; 8
// itself is accepted, as InitialQuantaMayEqualTheTotal shows. The number in the message is the
// position of the block, counted from 0.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ConfigReaderDeathTest,
    ::testing::Values(
        change(
            "FirstBlockQuantaAboveTotal", [](json& c) { c["blocks"][0]["initial_quanta"] = 9; },
            "The initial quanta of 0 is not valid"),
        change(
            "SecondBlockQuantaAboveTotal", [](json& c) { c["blocks"][1]["initial_quanta"] = 9; },
            "The initial quanta of 1 is not valid"),
        change(
            "TwelfthBlockQuantaAboveTotal",
            [](json& c) {
              // The default configuration has two blocks, so ten more make twelve and the last has
              // index 11. They are added first, so the assignment below changes a complete entry
              // and the quanta are its one fault.
              for (int i = 0; i < 10; ++i)
                c["blocks"].push_back({{"type", "fifo"}, {"initial_quanta", 0}});
              c["blocks"][11]["initial_quanta"] = 100;
            },
            "The initial quanta of 11 is not valid"),
        change(
            "UpperCaseType", [](json& c) { c["blocks"][0]["type"] = "FIFO"; },
            "ERROR: Unknown block type: FIFO"),
        change(
            "EmptyType", [](json& c) { c["blocks"][1]["type"] = ""; },
            "ERROR: Unknown block type: "),
        change(
            "TypeWithSpace", [](json& c) { c["blocks"][1]["type"] = "fifo "; },
            "ERROR: Unknown block type: fifo "),
        // The quanta of an entry are checked before its type.
        change(
            "QuantaBeforeType",
            [](json& c) {
              c["blocks"][0]["type"] = "lru";
              c["blocks"][0]["initial_quanta"] = 9;
            },
            "The initial quanta of 0 is not valid"),
        change(
            "BlocksAnObject",
            [](json& c) {
              // An object with a named block is valid JSON, but blocks are read by position, so
              // the library refuses the numeric index.
              c["blocks"] = {{"first", {{"type", "fifo"}, {"initial_quanta", 4}}}};
            },
            type_error(305, "cannot use operator[] with a numeric argument with object")),
        change(
            "BlocksANumber", [](json& c) { c["blocks"] = 4; },
            type_error(305, "cannot use operator[] with a numeric argument with number")),
        change(
            "BlocksAString", [](json& c) { c["blocks"] = "fifo"; },
            type_error(305, "cannot use operator[] with a numeric argument with string")),
        change(
            "BlocksABoolean", [](json& c) { c["blocks"] = true; },
            type_error(305, "cannot use operator[] with a numeric argument with boolean")),
        change(
            "EntryANumber", [](json& c) { c["blocks"][1] = 4; },
            type_error(305, "cannot use operator[] with a string argument with number")),
        change(
            "EntryAString", [](json& c) { c["blocks"][0] = "fifo"; },
            type_error(305, "cannot use operator[] with a string argument with string")),
        change(
            "EntryAnArray",
            [](json& c) {
              // An entry is read by member name, so type and quanta given by position in an array
              // are refused as well.
              c["blocks"][0] = json::array({BlockType::kFifo, 4});
            },
            type_error(305, "cannot use operator[] with a string argument with array")),
        change(
            "EntryWithoutType", [](json& c) { c["blocks"][0].erase("type"); },
            type_error(302, "type must be string, but is null")),
        change(
            "TypeANumber", [](json& c) { c["blocks"][0]["type"] = 1; },
            type_error(302, "type must be string, but is number")),
        change(
            "EntryWithoutQuanta", [](json& c) { c["blocks"][1].erase("initial_quanta"); },
            type_error(302, "type must be number, but is null")),
        change(
            "QuantaAString", [](json& c) { c["blocks"][1]["initial_quanta"] = "4"; },
            type_error(302, "type must be number, but is string"))),
    [](const ::testing::TestParamInfo<ConfigErrorCase>& row) { return row.param.name; });

// A missing member, an explicit null, a missing section and a null top level produce the same
// line, because indexing into null yields null again and the fault appears at the conversion to a
// number. A section that is a number, string or array fails one step earlier, at the indexing,
// with 305.
INSTANTIATE_TEST_SUITE_P(
    LibraryErrors, ConfigReaderDeathTest,
    ::testing::Values(
        erase_key("MissingQuanta", "cache", "num_of_quanta",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingCapacity", "cache", "capacity",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingSampleRate", "cache", "sample_rate",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingAgingMultiplier", "cache", "aging_window_multiplier",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingSeed", "cache", "seed",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingSampleSize", "cache", "sample_size",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingError", "count_min_sketch", "error",
                  type_error(302, "type must be number, but is null")),
        erase_key("MissingProbability", "count_min_sketch", "probability",
                  type_error(302, "type must be number, but is null")),
        set_key("NullSampleSize", "cache", "sample_size", nullptr,
                type_error(302, "type must be number, but is null")),
        set_key("BooleanCapacity", "cache", "capacity", true,
                type_error(302, "type must be number, but is boolean")),
        set_key("StringMultiplier", "cache", "aging_window_multiplier", "10",
                type_error(302, "type must be number, but is string")),
        set_key("ArraySeed", "cache", "seed", json::array({42}),
                type_error(302, "type must be number, but is array")),
        set_key("ObjectError", "count_min_sketch", "error", json::object(),
                type_error(302, "type must be number, but is object")),
        set_key("BooleanProbability", "count_min_sketch", "probability", false,
                type_error(302, "type must be number, but is boolean")),
        change(
            "MissingCacheSection", [](json& c) { c.erase("cache"); },
            type_error(302, "type must be number, but is null")),
        change(
            "MissingSketchSection", [](json& c) { c.erase("count_min_sketch"); },
            type_error(302, "type must be number, but is null")),
        change(
            "NullTopLevel", [](json& c) { c = nullptr; },
            type_error(302, "type must be number, but is null")),
        change(
            "CacheANumber", [](json& c) { c["cache"] = 64; },
            type_error(305, "cannot use operator[] with a string argument with number")),
        change(
            "CacheAnArray", [](json& c) { c["cache"] = json::array({64}); },
            type_error(305, "cannot use operator[] with a string argument with array")),
        change(
            "SketchAString", [](json& c) { c["count_min_sketch"] = "small"; },
            type_error(305, "cannot use operator[] with a string argument with string")),
        // A bad sample rate is reported before a later missing key.
        change(
            "SampleRateBeforeMissingSeed",
            [](json& c) {
              c["cache"]["sample_rate"] = 3;
              c["cache"].erase("seed");
            },
            kSampleRateNotPowerOfTwo)),
    [](const ::testing::TestParamInfo<ConfigErrorCase>& row) { return row.param.name; });

// Floating values are tested against the range before they are cut to integers: 2^64 itself, 1e20
// and -1.0 are refused. ErrorTooFine has 2 / 4e-10 = 5,000,000,000, above 2^32, and for
// ErrorSubnormal the quotient overflows to infinity.
INSTANTIATE_TEST_SUITE_P(
    OutOfModel, ConfigReaderDeathTest,
    ::testing::Values(
        set_key("ErrorZero", "count_min_sketch", "error", 0.0, kBadSketchError),
        set_key("ErrorNegative", "count_min_sketch", "error", -0.01, kBadSketchError),
        set_key("ErrorTooFine", "count_min_sketch", "error", 4e-10, kBadSketchError),
        set_key("ErrorSubnormal", "count_min_sketch", "error", 1e-320, kBadSketchError),
        set_key("ProbabilityOne", "count_min_sketch", "probability", 1.0, kBadSketchProbability),
        set_key("ProbabilityAboveOne", "count_min_sketch", "probability", 1.5,
                kBadSketchProbability),
        set_key("ProbabilityNegative", "count_min_sketch", "probability", -0.1,
                kBadSketchProbability),
        set_key("ProbabilityInteger", "count_min_sketch", "probability", 2, kBadSketchProbability),
        // The error is checked before the probability, and both before any block.
        change(
            "ErrorBeforeProbability",
            [](json& c) {
              // Both values are bad, the error being 0 and the probability 1; the line about the
              // error shows which is looked at first.
              c["count_min_sketch"]["error"] = 0;
              c["count_min_sketch"]["probability"] = 1;
            },
            kBadSketchError),
        change(
            "SketchBeforeBlocks",
            [](json& c) {
              c["count_min_sketch"]["probability"] = 1;
              c["blocks"][0]["type"] = "lru";
            },
            kBadSketchProbability),
        set_key("CapacityBeyond64Bits", "cache", "capacity", 1e20, "capacity" + kOutOfRange),
        set_key("QuantaTwoToThe64", "cache", "num_of_quanta", 18446744073709551616.0,
                "num_of_quanta" + kOutOfRange),
        set_key("SampleRateMinusOne", "cache", "sample_rate", -1.0, "sample_rate" + kOutOfRange),
        set_key("MultiplierHuge", "cache", "aging_window_multiplier", 1e300,
                "aging_window_multiplier" + kOutOfRange),
        set_key("SeedNegative", "cache", "seed", -2.5, "seed" + kOutOfRange),
        set_key("SampleSizeBeyond64Bits", "cache", "sample_size", 3e19,
                "sample_size" + kOutOfRange),
        set_key("AdmissionMarginNegative", "cache", "lfu_admission_margin", -1,
                "lfu_admission_margin" + kOutOfRange),
        set_key("AdmissionMarginString", "cache", "lfu_admission_margin", "1",
                type_error(302, "type must be number, but is string")),
        set_key("ClockUnknown", "cache", "clock", "cpu",
                "cache clock must be \"wall\" or \"operations\""),
        set_key("ClockANumber", "cache", "clock", 1,
                type_error(302, "type must be string, but is number")),
        set_key("CounterBitsFive", "count_min_sketch", "counter_bits", 5,
                "count_min_sketch counter_bits must be 4, 8, 16 or 32"),
        set_key("CounterBitsNegative", "count_min_sketch", "counter_bits", -4,
                "counter_bits" + kOutOfRange),
        set_key("CounterBitsString", "count_min_sketch", "counter_bits", "4",
                type_error(302, "type must be number, but is string")),
        change(
            "InitialQuantaNegative", [](json& c) { c["blocks"][1]["initial_quanta"] = -4.0; },
            "initial_quanta" + kOutOfRange)),
    [](const ::testing::TestParamInfo<ConfigErrorCase>& row) { return row.param.name; });

// Narrow sketch counters: written only when narrower than 32 bits, read back as written, and
// built into the cache's sketch; absent or null keeps 32-bit counters.
TEST(SketchCounterBitsFile, WrittenOnlyWhenNarrowAndBuiltIntoTheSketch) {
  // The default is 32 bits, and the member is left out in that case. A configuration without
  // counter_bits and one that says null or 32 therefore mean the same.
  CacheSettings settings = test::default_settings();
  EXPECT_FALSE(test::as_json(settings)["count_min_sketch"].contains("counter_bits"));
  for (const char* value : {"null", "32"}) {
    nlohmann::json config = test::default_config();
    config["count_min_sketch"]["counter_bits"] = nlohmann::json::parse(value);
    EXPECT_EQ(read_kestrin_settings_or_exit({"bits", config.dump()}).sketch_counter_bits, 32U)
        << value;
  }
  // A full round trip: settings to JSON text and back must give equal settings, or a written
  // configuration would build a different cache.
  settings.sketch_counter_bits = 4;
  const nlohmann::json narrow = test::as_json(settings);
  EXPECT_EQ(narrow["count_min_sketch"]["counter_bits"], 4);
  EXPECT_EQ(read_kestrin_settings_or_exit({"bits", narrow.dump()}), settings);
  const PipelineCache cache(false, settings);
  EXPECT_EQ(cache.sketch().counter_bits(), 4U);
  // Narrow counters change the bits per counter and not the number of columns, so the width still
  // follows from the error alone.
  EXPECT_EQ(cache.sketch().width(), CountMinSketch::width_for(settings.sketch_error));
}

// The clock: written only when it counts operations, read back as written; absent, null or
// "wall" keeps the wall clock.
TEST(ClockFile, WrittenOnlyWhenCountingOperationsAndReadBack) {
  CacheSettings settings = test::default_settings();
  EXPECT_FALSE(test::as_json(settings)["cache"].contains("clock"));
  // The values are JSON texts that go through parse, hence the inner quotes around wall; null
  // becomes a JSON null and not a string.
  for (const char* value : {"null", "\"wall\""}) {
    nlohmann::json config = test::default_config();
    config["cache"]["clock"] = nlohmann::json::parse(value);
    EXPECT_EQ(read_kestrin_settings_or_exit({"clock", config.dump()}).clock,
              ClockKind::kWallClock)
        << value;
  }
  settings.clock = ClockKind::kOperationCount;
  const nlohmann::json counting = test::as_json(settings);
  EXPECT_EQ(counting["cache"]["clock"], "operations");
  EXPECT_EQ(read_kestrin_settings_or_exit({"clock", counting.dump()}), settings);
}

class ConfigFileDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_F(ConfigFileDeathTest, FileThatCannotBeOpenedEndsTheProcess) {
  const std::string path = ::testing::TempDir() + "kestrin-no-such-dir/config.json";
  // The braces matter: as a statement, PipelineCache(path) would declare a variable named path
  // instead of building a cache from it. The second form passes the sampled flag as well and must
  // report the same line.
  EXPECT_EXIT(PipelineCache{path}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: " + path));
  EXPECT_EXIT(PipelineCache(true, path), ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: " + path));
}

TEST_F(ConfigFileDeathTest, PathThatOpensButCannotBeReadEndsTheProcess) {
  // A directory opens for reading on Linux; only reading it fails.
  const std::string path = ::testing::TempDir();
  // Opening succeeds for a directory, so a check of the open alone would let it through. The
  // failure is reported with the same line as a file that cannot be opened.
  EXPECT_EXIT(PipelineCache{path}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: " + path));
}

// Only a regular file of a configuration's size is read, and nothing blocks.
// Death-test children run the test again, so these files have fixed names.
TEST_F(ConfigFileDeathTest, NamedPipeWithoutWriterIsRefusedWithoutBlocking) {
  const std::string path = ::testing::TempDir() + "kestrin-config-fifo";
  // mkfifo fails if the name exists, and it does in the death-test child, which runs this body
  // again after the parent has created the pipe. It also clears a pipe left by an aborted run.
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A plain open of a pipe for reading waits until a writer appears. Nobody writes here, so a
  // constructor that opened it that way would hang the test rather than fail it.
  EXPECT_EXIT(PipelineCache{path}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: " + path));
  std::remove(path.c_str());
}

TEST_F(ConfigFileDeathTest, DeviceIsRefused) {
  // The device delivers zero bytes without end, so reading it up to the end of file would not
  // finish.
  EXPECT_EXIT(PipelineCache{"/dev/zero"}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Failed to open config file: /dev/zero"));
}

TEST_F(ConfigFileDeathTest, FileAboveTheSizeLimitIsRefused) {
  const std::string path = ::testing::TempDir() + "kestrin-config-oversized";
  // Trailing spaces are valid JSON, so apart from its size the text is a good configuration,
  // longer than the limit by the length of the dump. The stream is a temporary and closes at the
  // end of the statement, so the file is complete before it is read.
  std::ofstream(path, std::ios::binary)
      << default_config().dump() << std::string(kMaxConfigBytes, ' ');
  EXPECT_EXIT(PipelineCache{path}, ::testing::ExitedWithCode(1),
              exact_line("ERROR: Config file is larger than 4194304 bytes: " + path));
  std::remove(path.c_str());
}

// A value quoted in a line cannot break it into two, carry a raw control byte or run on.
struct QuotedValueCase {
  const char* name;
  std::string type;
  std::string shown;
};

class ConfigQuotedValueTest : public ::testing::TestWithParam<QuotedValueCase> {
 protected:
  void SetUp() override { test::use_threadsafe_death_tests(); }
};

TEST_P(ConfigQuotedValueTest, LineStaysOnePrintableLine) {
  json config = default_config();
  // JSON escaping carries newlines and NUL bytes through the file, so the reader gets the raw
  // value back and has to escape it again for the message.
  config["blocks"][0]["type"] = GetParam().type;
  const TempConfigFile file(config);
  EXPECT_EXIT(PipelineCache(false, file.path()), ::testing::ExitedWithCode(1),
              exact_line("ERROR: Unknown block type: " + GetParam().shown));
}

// The NUL row passes a length, since a plain C string would end at the NUL. The two UTF-8 bytes c3
// af form one character and stay as they are. The megabyte value is cut to 64 characters plus
// dots; its file is still below the 4194304 bytes at which the size check would answer first.
INSTANTIATE_TEST_SUITE_P(
    Types, ConfigQuotedValueTest,
    ::testing::Values(QuotedValueCase{"Newline", "fi\nfo", "fi\\x0afo"},
                      QuotedValueCase{"Nul", std::string("fi\0fo", 5), "fi\\x00fo"},
                      QuotedValueCase{"Utf8KeptAsItIs", "f\xc3\xafo", "f\xc3\xafo"},
                      QuotedValueCase{"Megabyte", std::string(1 << 20, 'x'),
                                      std::string(64, 'x') + "..."}),
    [](const ::testing::TestParamInfo<QuotedValueCase>& row) { return row.param.name; });

// The key index addresses at most 65535 blocks. The text is built by hand: the JSON library is
// slow to build a document this large under the sanitizers.
TEST_F(ConfigFileDeathTest, MoreBlocksThanTheIndexAddressesEndsTheProcess) {
  std::string blocks;
  // 65536 entries are one too many. At 38 characters each they make about 2.5 million bytes, below
  // the size limit, so it is the count that is refused. The comma after the last entry is removed
  // below, as JSON does not allow it.
  for (int i = 0; i < 65536; ++i) blocks += R"({"type": "fifo", "initial_quanta": 0},)";
  blocks.pop_back();
  json config = default_config();
  // Puts the word null into the dump as a place for the hand-built array. The first null in the
  // text is the one replaced, so the default configuration must not contain another before it.
  config["blocks"] = nullptr;
  std::string text = config.dump();
  text.replace(text.find("null"), 4, "[" + blocks + "]");
  const auto file = TempConfigFile::with_text(text);
  EXPECT_EXIT(PipelineCache(false, file.path()), ::testing::ExitedWithCode(1),
              exact_line("blocks must have at most 65535 entries"));
}

// --- Text that is not a configuration object leaves the constructor as an exception carrying
// the library's description

struct UntrappedCase {
  const char* name;
  const char* text;
};

class ConfigUntrappedTest : public ::testing::TestWithParam<UntrappedCase> {};

TEST_P(ConfigUntrappedTest, ThrowsTheJsonLibrarysException) {
  const TempConfigFile file = TempConfigFile::with_text(GetParam().text);
  // Runs in this process and not in a death-test child: the constructor is expected to throw here,
  // and an exit would take the whole test program down.
  try {
    PipelineCache cache(false, file.path());
    ADD_FAILURE() << "no exception";
  } catch (const ConfigTextError& error) {
    // rfind with position 0 tries a match at the very start and nowhere else, so this asks whether
    // the message begins with the prefix.
    EXPECT_EQ(std::string(error.what()).rfind("[json.exception.", 0), 0U) << error.what();
  }
}

// The first four texts are not JSON, comments included. The last four are valid JSON with
// something other than an object on top. A top level of null is not among them: it ends the
// process, as the row NullTopLevel shows.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigUntrappedTest,
    ::testing::Values(UntrappedCase{"Empty", ""}, UntrappedCase{"NotJson", "capacity = 64"},
                      UntrappedCase{"Truncated", R"({"cache": {"capacity": 64)"},
                      UntrappedCase{"Comment", "// cache\n{}"},
                      UntrappedCase{"TopLevelArray", R"([{"cache": {}}])"},
                      UntrappedCase{"TopLevelNumber", "64"},
                      UntrappedCase{"TopLevelString", R"("fifo")"},
                      UntrappedCase{"TopLevelBoolean", "true"}),
    [](const ::testing::TestParamInfo<UntrappedCase>& row) { return row.param.name; });

// What the library says stays readable: a syntax error and a top level of the wrong type tell
// themselves apart, and bytes that are not UTF-8 or control characters are escaped.
struct UntrappedMessageCase {
  const char* name;
  std::string text;
  std::string message_start;
  std::string message_part;
};

class ConfigUntrappedMessageTest : public ::testing::TestWithParam<UntrappedMessageCase> {};

TEST_P(ConfigUntrappedMessageTest, DescribesTheFaultOnOnePrintableLine) {
  const TempConfigFile file = TempConfigFile::with_text(GetParam().text);
  try {
    PipelineCache cache(false, file.path());
    ADD_FAILURE() << "no exception";
  } catch (const ConfigTextError& error) {
    const std::string what = error.what();
    EXPECT_EQ(what.rfind(GetParam().message_start, 0), 0U) << what;
    // A row without a part to look for leaves it empty; an empty string is found in any text, so
    // the check then passes.
    EXPECT_NE(what.find(GetParam().message_part), std::string::npos) << what;
    // Escaping a line that is already printable changes nothing, so equality shows that no raw
    // control byte or broken UTF-8 is left in it.
    EXPECT_EQ(what, printable_line(what)) << "not printable: " << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigUntrappedMessageTest,
    ::testing::Values(
        UntrappedMessageCase{"SyntaxError", "{ not json }", "[json.exception.parse_error", ""},
        UntrappedMessageCase{"TopLevelArray", "[1, 2]", "[json.exception.type_error", ""},
        UntrappedMessageCase{"NotUtf8", "{\"cache\": \xff\xfe}", "[json.exception.parse_error",
                             "\\xff"},
        UntrappedMessageCase{"ControlCharacter", std::string("{\"a\x01\": 1}"),
                             "[json.exception.parse_error", "U+0001"}),
    [](const ::testing::TestParamInfo<UntrappedMessageCase>& row) { return row.param.name; });

// --- Values the reader accepts ----------------------------------------------------------------

TEST(ConfigAccepted, DefaultConfigurationBuildsAsWritten) {
  // The numbers follow from the default configuration: 64 / 8 = 8 items per quantum, 4 quanta x 8
  // = 32 per block, and an aging window of 10 x 64 = 640. An error of 0.01 gives a width of 2 /
  // 0.01 = 200.
  const auto cache = test::cache_from(default_config());
  EXPECT_EQ(cache->capacity(), 64U);
  EXPECT_EQ(cache->num_of_quanta(), 8U);
  EXPECT_EQ(cache->quantum_size(), 8U);
  EXPECT_EQ(cache->aging_window(), 640U);
  EXPECT_EQ(cache->block_quanta(), (std::vector<std::uint64_t>{4, 4}));
  ASSERT_EQ(cache->num_of_blocks(), 2U);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(PipelineCacheTestAccess::block(*cache, i).type_name(), "FIFO");
    EXPECT_EQ(PipelineCacheTestAccess::block(*cache, i).capacity(), 32U);
    EXPECT_EQ(PipelineCacheTestAccess::block(*cache, i).size(), 0U);
  }
  EXPECT_EQ(cache->sketch().width(), 200U);
  EXPECT_EQ(cache->sketch().depth(), 7U);
  EXPECT_EQ(cache->sketch().seeds(), CountMinSketch(0.01, 0.99, 42).seeds());
  EXPECT_EQ(PipelineCacheTestAccess::aging_counter(*cache), 0U);
  EXPECT_EQ(cache->get_timeframe_aggregated_cost(), test::kUnmeasuredCost);
  EXPECT_TRUE(cache->empty());
  EXPECT_FALSE(cache->should_evict());
}

TEST(ConfigAccepted, SmallestCacheHoldsOneItem) {
  // One quantum of one item is the lower limit: the second insert displaces the first, and the
  // evicted item is still handed out through the stack.
  auto cache = test::cache_from(test::pipeline_config(1, 1, {{BlockType::kFifo, 1}}));
  EXPECT_EQ(cache->capacity(), 1U);
  EXPECT_EQ(cache->quantum_size(), 1U);
  cache->insert_item(1, 1.0, 1);
  cache->insert_item(2, 1.0, 1);
  EXPECT_EQ(cache->keys(), (std::vector<std::uint64_t>{2}));
  ASSERT_TRUE(cache->should_evict());
  EXPECT_EQ(cache->evict_item().key, 1U);
}

TEST(ConfigAccepted, HugeCapacityWithoutBlocksAllocatesNothing) {
  json config = default_config();
  // 2^33 items in 8 quanta make 2^30 per quantum. With no block to give them to, the size stays a
  // number; a single block with a quantum would have to provide for a billion entries.
  config["cache"]["capacity"] = std::uint64_t{1} << 33;
  config.erase("blocks");
  const auto cache = test::cache_from(config);
  EXPECT_EQ(cache->capacity(), std::uint64_t{1} << 33);
  EXPECT_EQ(cache->quantum_size(), std::uint64_t{1} << 30);
  EXPECT_EQ(cache->num_of_blocks(), 0U);
  EXPECT_EQ(cache->get_current_config(), "\n");
}

TEST(ConfigAccepted, NegativeSeedKeepsItsBits) {
  json config = default_config();
  // The integer -1 is accepted for the seed, unlike for the counts, and gives the same sketch
  // seeds as its low 32 bits, 0xFFFFFFFF. A negative floating seed such as -2.5 is refused in the
  // row SeedNegative.
  config["cache"]["seed"] = -1;
  const auto cache = test::cache_from(config);
  EXPECT_EQ(cache->sketch().seeds(), CountMinSketch(0.01, 0.99, 0xFFFFFFFFU).seeds());
}

TEST(ConfigAccepted, FloatingCountsAreTruncated) {
  json config = default_config();
  // Cut towards zero, not rounded: 64.9 still passes as the power of 2 it contains, and the
  // multiplier 2.7 counts as 2, which makes the window 2 x 64 = 128.
  config["cache"]["capacity"] = 64.9;
  config["cache"]["num_of_quanta"] = 8.5;
  config["cache"]["sample_rate"] = 1.99;
  config["cache"]["aging_window_multiplier"] = 2.7;
  config["cache"]["seed"] = 42.9;
  config["blocks"][0]["initial_quanta"] = 4.99;
  const auto cache = test::cache_from(config);
  EXPECT_EQ(cache->capacity(), 64U);
  EXPECT_EQ(cache->num_of_quanta(), 8U);
  EXPECT_EQ(cache->quantum_size(), 8U);
  EXPECT_EQ(cache->aging_window(), 128U);
  EXPECT_EQ(cache->block_quanta(), (std::vector<std::uint64_t>{4, 4}));
  EXPECT_EQ(cache->sketch().seeds(), CountMinSketch(0.01, 0.99, 42).seeds());
  // Just below 2^64 is still a count.
  config["cache"]["seed"] = 18446744073709549568.0;
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64. The next one up is 2^64
  // itself, which the reader refuses.
  EXPECT_EQ(test::cache_from(config)->sketch().seeds(),
            CountMinSketch(0.01, 0.99, 18446744073709549568ULL).seeds());
}

TEST(ConfigAccepted, InitialQuantaMayEqualTheTotal) {
  // One block may own the total and leave the other with nothing: 8 quanta of 8 items make 64, and
  // the second block gets a capacity of 0.
  const auto cache = test::cache_from(
      test::pipeline_config(64, 8, {{BlockType::kFifo, 8}, {BlockType::kFifo, 0}}));
  EXPECT_EQ(cache->block_quanta(), (std::vector<std::uint64_t>{8, 0}));
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache, 0).capacity(), 64U);
  EXPECT_EQ(PipelineCacheTestAccess::block(*cache, 1).capacity(), 0U);
}

TEST(ConfigAccepted, UnlistedMembersAndZeroMultipliersAreAccepted) {
  json config = default_config();
  config["comment"] = "ignored";
  config["cache"]["colour"] = "red";
  config["blocks"][0]["note"] = json::array();
  // A multiplier of 0 is valid and gives a window of 0, with which the sketch is aged at each
  // access.
  config["cache"]["aging_window_multiplier"] = 0;
  config["cache"]["sample_size"] = 0;
  const auto cache = test::cache_from(config);
  EXPECT_EQ(cache->aging_window(), 0U);
  EXPECT_EQ(cache->num_of_blocks(), 2U);
}

TEST(ConfigAccepted, AgingWindowWrapsAround64Bits) {
  json config = default_config();
  // (2^62 + 1) x 64 is 2^68 + 64. The product is taken modulo 2^64, where 2^68 vanishes and 64
  // remains.
  config["cache"]["aging_window_multiplier"] = (std::uint64_t{1} << 62) + 1;
  EXPECT_EQ(test::cache_from(config)->aging_window(), 64U);
}

TEST(ConfigAccepted, SketchParametersAtTheEdgesOfTheModel) {
  json config = default_config();
  // The width 2 / 1e-9 = 2,000,000,000 is close to the 32-bit limit. The probability of 0 goes
  // with it because it gives a depth of 0, and 0 rows of that width are no counters at all.
  config["count_min_sketch"]["error"] = 1e-9;
  config["count_min_sketch"]["probability"] = 0;
  auto widest = test::cache_from(config);
  EXPECT_EQ(widest->sketch().width(), 2000000000U);
  EXPECT_EQ(widest->sketch().depth(), 0U);

  // At the other end 2 / 5 = 0.4 is rounded up, so the width does not fall below 1.
  config["count_min_sketch"]["error"] = 5;
  config["count_min_sketch"]["probability"] = 0.9999;
  auto narrowest = test::cache_from(config);
  EXPECT_EQ(narrowest->sketch().width(), 1U);
  EXPECT_EQ(narrowest->sketch().depth(), 14U);
}

TEST(ConfigAccepted, AbsentOrEmptyBlocksGiveACacheWithoutBlocks) {
  // json() is null. Together with the erased member below, three spellings lead to a cache without
  // blocks: null, an empty array and no member at all.
  for (const json& blocks : {json(), json::array()}) {
    json config = default_config();
    config["blocks"] = blocks;
    const auto cache = test::cache_from(config);
    EXPECT_EQ(cache->num_of_blocks(), 0U) << blocks;
    EXPECT_TRUE(cache->block_quanta().empty());
  }
  json config = default_config();
  config.erase("blocks");
  EXPECT_EQ(test::cache_from(config)->num_of_blocks(), 0U);
}

// plain is capacity / num_of_quanta, and sampled divides that by sample_rate as well, in integers.
// For 64, 8 and a rate of 16 this is 8 / 16 = 0, a valid layout that holds nothing.
struct QuantumSizeCase {
  std::uint64_t capacity;
  std::uint64_t num_of_quanta;
  std::uint64_t sample_rate;
  std::uint64_t plain;
  std::uint64_t sampled;
};

class ConfigQuantumSizeTest : public ::testing::TestWithParam<QuantumSizeCase> {};

TEST_P(ConfigQuantumSizeTest, PlainAndSampledVariantsDivideTheCapacity) {
  const QuantumSizeCase& c = GetParam();
  json config = test::pipeline_config(c.capacity, c.num_of_quanta,
                                      {{BlockType::kFifo, 1}, {BlockType::kFifo, 0}});
  config["cache"]["sample_rate"] = c.sample_rate;
  for (const bool sampled : {false, true}) {
    // Block 0 has exactly one quantum, so its capacity must equal the quantum size in both
    // variants.
    const auto cache = test::cache_from(config, sampled);
    const std::uint64_t quantum = sampled ? c.sampled : c.plain;
    EXPECT_EQ(cache->quantum_size(), quantum) << "sampled " << sampled;
    EXPECT_EQ(PipelineCacheTestAccess::block(*cache, 0).capacity(), quantum);
    // Neither the capacity nor the aging window is scaled down.
    EXPECT_EQ(cache->capacity(), c.capacity);
    EXPECT_EQ(cache->aging_window(), 10 * c.capacity);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConfigQuantumSizeTest,
                         ::testing::Values(QuantumSizeCase{64, 8, 4, 8, 2},
                                           QuantumSizeCase{64, 8, 8, 8, 1},
                                           QuantumSizeCase{64, 8, 16, 8, 0},
                                           QuantumSizeCase{1, 1, 1, 1, 1},
                                           QuantumSizeCase{1024, 4, 64, 256, 4}));

TEST(ConfigAccepted, SampledVariantWithZeroQuantumSizeRefusesEverything) {
  json config = test::pipeline_config(64, 8, {{BlockType::kFifo, 8}});
  // The plain cache has 8 items per quantum, the sampled one 8 / 16 = 0. Its block owns all quanta
  // and still has no room, so the item is refused but counted, with a miss cost of 1.0 x 1.
  config["cache"]["sample_rate"] = 16;
  auto plain = test::cache_from(config);
  auto sampled = test::cache_from(config, true);
  ASSERT_EQ(sampled->quantum_size(), 0U);
  plain->insert_item(1, 1.0, 1);
  sampled->insert_item(1, 1.0, 1);
  EXPECT_EQ(plain->size(), 1U);
  EXPECT_EQ(sampled->size(), 0U);
  EXPECT_FALSE(sampled->should_evict());
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_requests(*sampled), 1U);
  EXPECT_EQ(PipelineCacheTestAccess::timeframe_cost(*sampled), 1.0);
}

}  // namespace
}  // namespace kestrin
