// Round trip of generated project files: read through the file reader, write, read the
// written file back, write again. The value must survive and the second save must give the
// same text as the first. The files hold what users write: comment lines and tail comments,
// template lines and templated values (blanks around templates, templates beside quoted
// literals, template lines right after block scalars), CRLF line breaks, escapes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_records.h"
#include "yaml/parser.h"
#include "yaml/rich_yaml.h"
#include "yaml/serializer.h"

namespace vorn::yaml {
namespace {

using testing::VornConfig;

class ConfigGen {
 public:
  explicit ConfigGen(uint64_t seed) : rng_(seed) {}

  std::string file() {
    std::string out;
    lines_above(out, "");
    out += "project:";
    if (chance(0.2)) out += "  # the project";
    out += '\n';
    std::vector<std::string> keys = {"uri",          "timezone",       "disable_python",   "detect_new_overrides",
                                     "capture_terminal", "fs_trace",   "public_url",       "default_test_timeout",
                                     "worker",       "flaky_tail_run", "mirror_pytest_prepend_mode"};
    std::shuffle(keys.begin(), keys.end(), rng_);
    keys.resize(1 + rng_() % keys.size());
    for (const std::string& key : keys) {
      lines_above(out, "  ");
      out += "  " + key + ":";
      if (key == "worker") {
        if (chance(0.2)) out += "  # worker";
        out += "\n";
        lines_above(out, "    ");
        out += "    min_uptime_for_voluntary_restart: " + pick({"2m", "90s", "1h 30m", "\"5m\""}) + tail() + "\n";
      } else if (key == "uri" || key == "timezone" || key == "public_url") {
        string_value(out);
      } else if (key == "default_test_timeout") {
        out += " " + pick({"5m", "null", "{{ .Values.timeout }}", "10m {{ .unit }}", "~", "'15m'"}) + tail() + "\n";
      } else {
        // The last ones: flow collections beside a template, kept as text (a key without a
        // value, a key without ":", a ":" without a key, a mapping opening a mapping, quotes
        // inside a scalar).
        out += " " + pick({"true", "false", "True", "yes", "off", "\"on\"", "{{ .Values.debug }}", "{{- .b -}}",
                           "{{ .v }} [a, {k: v}, 'q\"']", "{{ .v }} {k: , m, : z, {n: o}}", "{{ .v }} { {x: 1}}"}) +
               tail() + "\n";
      }
    }
    if (chance(0.2)) out += pick({"{{- end }}\n", "{{- /* generated */ }}\n", "# last words\n"});
    if (chance(0.2)) {
      std::string crlf;
      for (char c : out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      out = std::move(crlf);
    }
    return out;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  std::string pick(std::initializer_list<const char*> options) {
    return *(options.begin() + rng_() % options.size());
  }
  std::string tail() { return chance(0.3) ? pick({"  # note", "\t# tab before", "  #", "  # a # b"}) : ""; }

  void lines_above(std::string& out, const std::string& indent) {
    while (chance(0.25)) {
      if (chance(0.6)) {
        out += (chance(0.8) ? indent : "") + pick({"# a comment", "#", "# url: https://h/#x", "#no blank"}) + "\n";
      } else {
        out += pick({"{{- if .Values.x }}", "{{- end }}", "{{ include \"x\" . }}"}) + std::string("\n");
      }
    }
  }

  void string_value(std::string& out) {
    const double x = std::uniform_real_distribution<>(0, 1)(rng_);
    if (x < 0.15) {
      // A block scalar, sometimes followed right away by a template line.
      out += pick({" |", " |-", " >"}) + std::string("\n    line one\n    line two\n");
      if (chance(0.5)) out += "{{- if .Values.more }}\n";
      return;
    }
    if (x < 0.2) {
      out += "  # set me\n";  // a comment right after the colon: an empty value
      return;
    }
    out += " " +
           pick({"Europe/London", "https://ci.example.com/view#results", "https://{{ .h }} /path {{ .s }}",
                 "UTC {{ .tz }}", "\"#frag\" {{ .y }}", "'a b' {{ .z }}  {{ .w }}", "{{ a }}{{ b }}",
                 "abc {{ .x }} def", "{{ .only }}", "5 {{ .n }}", "\"tab\\there\"", "\"\\x01\\x7F\"",
                 "\"\\N\\L\\P\"", "\"cr\\r\"", "'it''s'", "\"\"", "a#b", "x:y {{ .t }}", "\"{{ not a template }}\"",
                 "{{ .a }} [1, 2]", "~", "42", "\"\\u00e9t\\u00e9\""}) +
           tail() + "\n";
  }

  std::mt19937_64 rng_;
};

struct Tally {
  int unreadable_input = 0;  // the generator's fault: its file does not read
  int fail_to_reread = 0;
  int reads_back_different = 0;
  int changes_on_second_save = 0;
  std::string first_fault;
};

std::string write(const VornConfig& c, const Metadata& md) {
  std::string out;
  Serializer(out, md).serialize_value(c);
  return out;
}

Tally run(int count, uint64_t seed) {
  char tmpl[] = "/tmp/yaml_round_trip_XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  const std::filesystem::path path = std::filesystem::path(tmpl) / "config.yaml";
  auto read = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return rich_yaml::from_file<VornConfig>(path);
  };
  Tally t;
  auto note = [&](int& counter, const std::string& what) {
    ++counter;
    if (t.first_fault.empty()) t.first_fault = what;
  };
  ConfigGen gen(seed);
  for (int i = 0; i < count; ++i) {
    const std::string input = gen.file();
    RichYaml<VornConfig> first;
    try {
      first = read(input);
    } catch (const Error& e) {
      note(t.unreadable_input, "input does not read: " + e.message() + "\n" + input);
      continue;
    }
    std::string text1;
    try {
      text1 = write(first.value, first.metadata);
      const RichYaml<VornConfig> second = read(text1);
      if (!(second.value == first.value)) {
        note(t.reads_back_different, "reads back different:\n" + input + "\n--- written:\n" + text1);
        continue;
      }
      const std::string text2 = write(second.value, second.metadata);
      if (text2 != text1) {
        note(t.changes_on_second_save, "second save differs:\n" + text1 + "\n--- second:\n" + text2);
      }
    } catch (const Error& e) {
      note(t.fail_to_reread, "written file fails: " + e.message() + "\n" + input + "\n--- written:\n" + text1);
    }
  }
  std::filesystem::remove_all(tmpl);
  return t;
}

// VORN_ROUND_TRIP_COUNT raises the count for a longer measurement.
TEST(RoundTrip, GeneratedConfigsSurviveTwoSaves) {
  const char* env = std::getenv("VORN_ROUND_TRIP_COUNT");
  // Fewer in unoptimized builds (the sanitizer run): the same seed, a shorter prefix.
#if defined(__OPTIMIZE__)
  const int default_count = 2000;
#else
  const int default_count = 400;
#endif
  const int count = env ? std::atoi(env) : default_count;
  const Tally t = run(count, 20261214);
  std::printf("%d configs: %d unreadable as generated, %d fail to re-read, %d read back different, %d change on a "
              "second save\n",
              count, t.unreadable_input, t.fail_to_reread, t.reads_back_different, t.changes_on_second_save);
  EXPECT_EQ(t.unreadable_input, 0);
  EXPECT_EQ(t.fail_to_reread, 0);
  EXPECT_EQ(t.reads_back_different, 0);
  EXPECT_EQ(t.changes_on_second_save, 0);
  EXPECT_EQ(t.first_fault, "");
}

}  // namespace
}  // namespace vorn::yaml
