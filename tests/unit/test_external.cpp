// External programs: one run (pipes, temporary file, environment, time
// limit), the split of the output and the control lines a program added.
#include "external.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "http_header.h"
#include "test_support.h"

namespace {

ExternalResult run(const std::string& command, std::string_view data = {}, bool file = false,
                   const std::string& dir = "/tmp", std::vector<std::string> environment = {}, int limit = 20) {
    return external_exec(command, data, file, dir, environment, limit, 64u << 20);
}

std::string big_body(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return body;
}

}  // namespace

TEST(ExternalExec, LargeDataThroughBothPipesAtOnce) {
    // Far more than a pipe holds in either direction: a runner that wrote
    // everything before reading would wait for ever.
    const std::string body = big_body(20u << 20);
    const ExternalResult r = run("cat", body);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.output == body);
}

TEST(ExternalExec, ExitStatusAndSignalDeath) {
    EXPECT_EQ(run("sh -c 'exit 3'").exit_status, 3);
    EXPECT_EQ(run("sh -c 'kill -9 $$'").exit_status, 128 + 9);
    const ExternalResult missing = run("/nonexistent/program");
    EXPECT_FALSE(missing.started);
}

TEST(ExternalExec, TemporaryFileIsPrivateNamedLastAndRemoved) {
    TempDir dir;
    // Prints the file's mode, then its content, and leaves its name behind.
    const std::string script = dir.write("show.sh", "stat -c %a \"$2\"; cat \"$2\"; echo \"$2\" > \"$1\"\n");
    const std::string witness = dir.path + "/name";
    const ExternalResult r = run("sh " + script + " " + witness, "file data", true, dir.path);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "600\nfile data");
    std::string name = read_text(witness);
    ASSERT_FALSE(name.empty());
    name.pop_back();
    EXPECT_TRUE(name.starts_with(dir.path + "/qr"));
    EXPECT_FALSE(std::filesystem::exists(name));
    // Also when the program fails.
    EXPECT_EQ(run("sh -c 'echo \"$1\" > \"$0\"; exit 2' " + witness, "x", true, dir.path).exit_status, 2);
    name = read_text(witness);
    name.pop_back();
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);  // the script, the witness
}

TEST(ExternalExec, EnvironmentIsExactlyTheGivenOne) {
    const ExternalResult r = run("/usr/bin/env", {}, false, "/tmp", {"URL=http://a/", "USERNAME=alice"});
    EXPECT_EQ(r.output, "URL=http://a/\nUSERNAME=alice\n");
}

TEST(ExternalExec, AHungProgramIsKilledAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    const ExternalResult r = run("sh -c 'echo partial; exec sleep 100'", {}, false, "/tmp", {}, 1);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_TRUE(r.output.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ExternalOutput, SplitsHeadAndBody) {
    ExternalOutput o = external_output_split("HTTP/1.1 200 OK\r\nX-a: 1\r\n\r\nbody");
    EXPECT_FALSE(o.is_request);
    EXPECT_EQ(o.head, "HTTP/1.1 200 OK\r\nX-a: 1\r\n\r\n");
    EXPECT_EQ(o.body, "body");
    o = external_output_split("GET http://a/ HTTP/1.1\nHost: a\n\n");
    EXPECT_TRUE(o.is_request);
    EXPECT_EQ(o.head, "GET http://a/ HTTP/1.1\nHost: a\n\n");
    EXPECT_TRUE(o.body.empty());
    // No empty line: no head, nothing to apply.
    o = external_output_split("just text\n");
    EXPECT_TRUE(o.head.empty());
}

TEST(ExternalOutput, OnlyControlLinesTheProgramAddedCount) {
    const auto head = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nX-Profiles: admin\r\nx-username: mallory\r\nX-profiles: a,b\r\n"
        "X-username: alice\r\nServer: x\r\n\r\n");
    ASSERT_TRUE(head);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // Nothing given: every control line counts.
    EXPECT_EQ(external_own_lines(*head, {}),
              (Lines{{"x-profiles", "admin"}, {"x-username", "mallory"}, {"x-profiles", "a,b"},
                     {"x-username", "alice"}}));
    // Lines that came in (from the client or the server) are passed-on copies.
    const std::string_view given = "GET / HTTP/1.1\r\nHost: a\r\nX-profiles:  admin \r\nX-USERNAME: mallory\r\n\r\n";
    EXPECT_EQ(external_own_lines(*head, {given}), (Lines{{"x-profiles", "a,b"}, {"x-username", "alice"}}));
    // Each given line stands for one copy only.
    const auto twice = http_header_parse_response("HTTP/1.1 200 OK\r\nX-profiles: admin\r\nX-profiles: admin\r\n\r\n");
    EXPECT_EQ(external_own_lines(*twice, {given}), (Lines{{"x-profiles", "admin"}}));
}
