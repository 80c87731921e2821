// The run context handed to child processes: formats, the baggage codec, and a child that
// reads it back from its environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "dying_child.h"
#include "tracer/otel.h"

namespace vorn::tracer {
namespace {

using Parts = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
// Converts to an empty optional of whatever type a table column or argument needs, which keeps the
// case tables short.
const std::nullopt_t none = std::nullopt;

// Sets or clears an environment variable for the scope of a test.
struct EnvVar {
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. A variable set to an empty string counts as set and comes back as such. Only
  // the pointer `name` is kept, so it must outlive the guard; string literals do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards undo their changes in reverse order of construction, so two guards on one variable nest
  // correctly.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RunContext, FormatAndParse) {
  struct Case {
    PropagateContext ctx;
    std::optional<std::string> formatted;
    Parts parsed;
  };
  // The text splits at the first two semicolons only: "a;b;c;d" gives "a", "b" and "c;d". Only the
  // last part may therefore contain a semicolon; in an earlier part it would shift the rest. With
  // no part set the result is no text at all, not ";;".
  const Case cases[] = {
      {{none, none, none}, none, {none, none, none}},
      {{"sess", none, "42:a:b"}, "sess;;42:a:b", {"sess", none, "42:a:b"}},
      {{none, "task", none}, ";task;", {none, "task", none}},
      {{"a", "b", "c;d"}, "a;b;c;d", {"a", "b", "c;d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ctx.format_run_context(), c.formatted);
    if (c.formatted) EXPECT_EQ(parse_run_context(*c.formatted), c.parsed) << *c.formatted;
  }
  // Missing trailing parts and empty parts both read as none, so an empty part does not survive a
  // round trip.
  EXPECT_EQ(parse_run_context("only"), (Parts{"only", none, none}));
  EXPECT_EQ(parse_run_context("x;y"), (Parts{"x", "y", none}));
  EXPECT_EQ(parse_run_context(""), (Parts{none, none, none}));
}

TEST(RunContext, CoverageScope) {
  EXPECT_EQ(format_coverage_scope(7, "m", "n"), "7:m:n");
  // The id ends at the first colon and the rest is kept whole, even if empty. Ids run from 1 to
  // 2^53 - 1: 9007199254740991 passes, one more fails. The 23-digit number would overflow uint64_t
  // and has to be refused, not wrapped. A leading plus is accepted, but digits must follow.
  const std::pair<const char*, std::optional<std::pair<uint64_t, std::string>>> cases[] = {
      {"1:x:y", std::pair<uint64_t, std::string>{1, "x:y"}},
      {"+9007199254740991:", std::pair<uint64_t, std::string>{9007199254740991, ""}},
      {":x", none},
      {"0:x", none},
      {"9007199254740992:x", none},
      {"99999999999999999999999:x", none},
      {"-1:x", none},
      {"+:x", none},
      {"1a:x", none},
      {"12", none},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_coverage_scope(text), want) << text;
}

TEST(RunContext, BaggageCodec) {
  // Only the percent and plus signs are escaped here, so text that already looks escaped gains a
  // layer: "%2B" becomes "%252B".
  EXPECT_EQ(escape_run_context("a%b+c%2B"), "a%25b%2Bc%252B");
  // The header encoder leaves percent, plus and backslash as they are. A value with a literal
  // percent must go through escape_run_context first, or decoding would take "%25" for an escape.
  EXPECT_EQ(encode_baggage({{"k", "a b\"c,d;e=f\x7f\xc3\xa9%+\\"}}), "k=a%20b%22c%2Cd%3Be%3Df%7F%C3%A9%+\\");
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Blanks around keys and values and properties after a semicolon are dropped, and the last of
  // two equal keys wins. Entries without an equals sign or a key are skipped. A broken escape such
  // as "%zz" stays as text, while "%FF" decodes to invalid UTF-8 and costs only its own entry.
  const std::pair<const char*, Entries> cases[] = {
      {"k=v", {{"k", "v"}}},
      {" k = v ;prop=1, j=%C3%A9", {{"k", "v"}, {"j", "\xc3\xa9"}}},
      {"k=1,k=2", {{"k", "2"}}},
      {"novalue,=x,k=%zz%4", {{"k", "%zz%4"}}},
      {"bad=%FF,ok=1", {{"ok", "1"}}},
      {"", {}},
      {",,,", {}},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(decode_baggage(header), want) << header;
  // Every prefix of a header decodes without reading past its end.
  const std::string full = " a = %C3%A9%2 ;p=1 ,vorn.run_context=x%25y%2B;;z, b=%";
  // The cuts include one after a lone percent sign and one between the two bytes of an encoded
  // character. Values change with the cut, so only the keys are checked.
  for (size_t n = 0; n <= full.size(); ++n) {
    const std::string cut = full.substr(0, n);
    for (const auto& [k, v] : decode_baggage(cut)) EXPECT_FALSE(k.empty()) << cut;
  }
}

TEST(RunContext, IntoEnvAndConsoleDescriptor) {
  {
    EnvVar fd("VORN_CONSOLE_FD", "17");
    EXPECT_EQ(PropagateContext{}.into_env(), EnvMap{});
    // Only into_subproc_init looks at the console descriptor: it goes into the variables and into
    // the list of descriptors, while into_env above leaves it out.
    const SubprocInit init = PropagateContext{}.into_subproc_init();
    EXPECT_EQ(init.env, (EnvMap{{"VORN_CONSOLE_FD", "17"}}));
    EXPECT_EQ(init.fds, std::vector<int32_t>{17});
  }
  // The number must fill the whole text and fit int32_t. A bad one drops the descriptor alone: the
  // session still travels in BAGGAGE.
  for (const char* bad : {"abc", "", "12x", "+", "99999999999"}) {
    EnvVar fd("VORN_CONSOLE_FD", bad);
    const SubprocInit init = PropagateContext{"s", none, none}.into_subproc_init();
    EXPECT_EQ(init.env.count("VORN_CONSOLE_FD"), 0u) << bad;
    EXPECT_TRUE(init.fds.empty()) << bad;
    EXPECT_EQ(init.env.count("BAGGAGE"), 1u);
  }
  {
    EnvVar fd("VORN_CONSOLE_FD", "-3");
    EXPECT_EQ(PropagateContext{}.into_subproc_init().fds, std::vector<int32_t>{-3});
  }
  EnvVar baggage("BAGGAGE", std::nullopt);
  EXPECT_EQ(read_env_root_span_id(), none);
  EXPECT_EQ(read_env_coverage_scope(), none);
}

// The run secret goes with a run context that names a master, as its own variable: never in
// the baggage, which requests carry on to other services.
TEST(RunContext, RunSecretGoesWithAMasterOnly) {
  const std::string secret(64, 'a');
  EnvVar var("VORN_RUN_SECRET", secret);
  // Without a console descriptor the empty context below must give an exactly empty environment.
  EnvVar fd("VORN_CONSOLE_FD", std::nullopt);
  const SubprocInit with = PropagateContext{"direct:127.0.0.1:1", none, none}.into_subproc_init();
  EXPECT_EQ(with.env.at("VORN_RUN_SECRET"), secret);
  // The secret is all letters, which the encoder leaves unchanged, so a plain search would find it
  // in the header.
  EXPECT_EQ(with.env.at("BAGGAGE").find(secret), std::string::npos);
  const SubprocInit no_master = PropagateContext{none, "t", none}.into_subproc_init();
  EXPECT_EQ(no_master.env.count("VORN_RUN_SECRET"), 0u);
  EXPECT_EQ(PropagateContext{}.into_subproc_init().env, EnvMap{});
  // A second guard on the same variable: it is destroyed first and brings the secret back, then
  // `var` restores the value from before the test.
  EnvVar unset("VORN_RUN_SECRET", std::nullopt);
  const SubprocInit without = PropagateContext{"direct:127.0.0.1:1", none, none}.into_subproc_init();
  EXPECT_EQ(without.env.count("VORN_RUN_SECRET"), 0u);
}

// A child started with the environment and descriptor reads every part back exactly.
TEST(RunContext, ChildReadsItBack) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EnvVar console("VORN_CONSOLE_FD", std::to_string(p[1]));
  // Looks already escaped on purpose: with one layer too few or too many the child would read
  // something else.
  const std::string session = "s%25+x";
  // Holds the separators of the header but no semicolon, which would end the second part early.
  // The scope comes last and may hold one.
  const std::string task = "t:+%\xc3\xa9 ,=\"";
  const std::string scope = format_coverage_scope(123456789, "a;b", "%2B+\xe2\x82\xac");
  const SubprocInit init = PropagateContext{session, task, scope}.into_subproc_init();
  ASSERT_EQ(init.fds, std::vector<int32_t>{p[1]});
  const auto end = testing::run_dying_child(
      [&] {
        ::close(p[0]);
        ::unsetenv("BAGGAGE");
        ::unsetenv("VORN_CONSOLE_FD");
        for (const auto& [k, v] : init.env) ::setenv(k.c_str(), v.c_str(), 1);
        const int fd = std::atoi(std::getenv("VORN_CONSOLE_FD"));
        const auto [a, b, c] = parse_run_context(
            decode_baggage(std::getenv("BAGGAGE")).at(0).second);  // what the child finds
        // A dash or a zero stands for a part that was not found, so a loss shows up in the
        // comparison. The root span id is the number in front of the scope's first colon.
        const std::string answer = a.value_or("-") + "\n" + b.value_or("-") + "\n" +
                                   read_env_coverage_scope().value_or("-") + "\n" +
                                   std::to_string(read_env_root_span_id().value_or(0)) + "\n";
        (void)c;
        if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(3);
      },
      std::chrono::seconds(10));
  ::close(p[1]);
  std::string got;
  char buf[512];
  // Reading begins after the child has ended, so the answer must fit in the pipe's buffer. End of
  // file comes only because this process has closed its own write end too; otherwise the read
  // would block.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(got, session + "\n" + task + "\n" + scope + "\n123456789\n");
}

}  // namespace
}  // namespace vorn::tracer
