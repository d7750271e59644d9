// The browser tools against Debian's real chromium, headless, with pages from a loopback
// server of the test. The whole program shares one browser (its cases run in order in one
// process); the cases that close or kill the browser come last.
#include "core/browser/browser_launch.hpp"
#include "core/browser/browser_tool.hpp"
#include "core/browser/page_operations.hpp"
#include "runtime/runtime.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/profile_processes.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A page of every kind of element the reading lists.
std::string form_page() {
    // Thirty options in total, more than the 25 that the reading prints. Paris comes last, so it
    // stays out of the printed list and the typing test can still pick it by name.
    std::string options;
    for (int i = 1; i <= 29; ++i) options += "<option value=\"c" + std::to_string(i) + "\">City " + std::to_string(i) + "</option>";
    options += "<option value=\"fr\">Paris (France)</option>";
    // Document order decides the numbers that the tests use, so an element put in the middle
    // shifts the later ones: the name field is [4], the drop-down list [8], the search field [9].
    // The raw string needs its html delimiter because the script link contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    return R"html(<!doctype html><html><head><title>Form page</title></head><body>
<h2>Intro</h2>
<p>Some   plain
   text.</p>
<a href="/other">Other page</a>
<a href="#">Hash link</a>
<button id="press" onclick="document.getElementById('out').textContent = 'Clicked!'">Press me</button>
<div id="out">Not yet</div>
<input id="name" placeholder="Your name">
<textarea aria-label="Notes">old notes</textarea>
<input type="password" value="hunter2" aria-label="Pass">
<input type="checkbox" value="yes" checked aria-label="Agree">
<select aria-label="City">)html" + options + R"html(</select>
<form action="/done" method="get"><input name="q" aria-label="Search"></form>
<div style="width:0;height:20px;overflow:visible"><a href="/zero">Zero width</a></div>
<div style="width:0;height:0;overflow:hidden"><a href="/hidden">Hidden link</a></div>
<a href="javascript:void(0)">Script link</a>
<a href="/wrap"><span role="button">Inner button</span></a>
</body></html>)html";
}

// Each piece is longer than what the reading keeps of it: a heading is cut from 300 to 200
// characters, a paragraph from 500 to 300. Sixty paragraphs of 300 make 18,000 characters, so the
// page as a whole also passes the total of about 12,000.
std::string long_page() {
    std::string body = "<!doctype html><title>Long</title><body>";
    body += "<h1>" + std::string(300, 'H') + "</h1>";
    for (int i = 0; i < 60; ++i) body += "<p>" + std::string(500, char('a' + i % 26)) + "</p>";
    for (int i = 0; i < 60; ++i) {
        // An address is kept to 80 characters with its slash, so the expected target is the slash
        // and 79 letters; the link's text goes from 100 to 80 and the field's value from 100 to
        // 60.
        body += "<a href=\"/" + std::string(120, 'p') + "\">" + std::string(100, 'L') + "</a>";
        body += "<input value=\"" + std::string(100, 'v') + "\">";
    }
    return body + "</body>";
}

// A script in the page builds the 100,000 elements, which keeps the served text short. Even
// numbers become spans and odd ones buttons; a span gets no number, so the first listed element is
// the button "item 1".
std::string many_elements_page() {
    return "<!doctype html><title>Many</title><body><script>"
           "const box = document.body;"
           "for (let i = 0; i < 100000; i++) { const b = document.createElement(i % 2 ? 'button' : 'span');"
           " b.textContent = 'item ' + i; box.appendChild(b); }"
           "</script></body>";
}

// Members are built in the order of declaration, so both environment variables come before the
// runtime and the server, and they are destroyed after them. Moving them below the runtime would
// change that order.
struct Fixture {
    qv::test::ScopedEnv home;
    qv::test::ScopedEnv browser{"QAVO_BROWSER", std::string(QV_SOURCE_DIR) + "/tests/browser_chromium/headless-chromium.sh"};
    qv::runtime::Runtime runtime;
    qv::test::PageServer server;

    // The tall page has no margin and a single block of 3000 pixels, so the scrolling test can
    // work out its height in screens from the window height alone.
    explicit Fixture(const fs::path& folder)
        : home("HOME", folder.string()),
          server({{"/form", form_page()},
                  {"/other", "<!doctype html><title>Other</title><p>The other page"},
                  {"/done", "<!doctype html><title>Done page</title><p>Sent"},
                  {"/long", long_page()},
                  {"/many", many_elements_page()},
                  {"/tall", "<!doctype html><title>Tall</title><body style=\"margin:0\"><div style=\"height:3000px\">top</div></body>"}}) {}
};

// The process id in the name keeps two runs at the same time out of each other's profile.
fs::path temporary_home() {
    auto folder = fs::temp_directory_path() / ("qv-browser-test-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

// Set by the environment before the first test and deleted after the last one. The helpers below
// use it without a check, so they may be called only from within a test.
Fixture* fixture = nullptr;

// The id of a process that has ended: a child that ran and was reaped.
pid_t dead_process_id() {
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers and does not
    // flush copied output buffers a second time.
    if (child == 0) ::_exit(0);
    // Waiting reaps the child. Until then it would remain as a zombie whose id still counts as
    // existing, and the lock made from it would not look stale.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class ChromiumEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = temporary_home();
        // The fixture comes first because it points HOME at the temporary folder; the profile
        // folder is asked for only after that.
        fixture = new Fixture(folder_);
        // A lock left behind by a browser of this computer that is gone: the start clears it.
        const auto profile = qv::browser::browser_profile_dir();
        fs::create_directories(profile);
        // The buffer starts zeroed and its last byte is held back, so the name is terminated even
        // if gethostname cuts it short.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        // Chromium's lock is a symbolic link whose target is plain text, the host name and a
        // process id, such as "myhost-4242". The target need not exist as a file. The host has to
        // be this one, or the id would say nothing about a process here.
        fs::create_symlink(std::string(host) + "-" + std::to_string(dead_process_id()), profile / "SingletonLock");
        // The never-loading page ends its wait here instead of after 20 s.
        qv::browser::browser_timings().ready_limit = std::chrono::milliseconds(2000);
    }
    void TearDown() override {
        // The shutdown is a coroutine that needs the runtime, so it has to finish before the
        // fixture is deleted below.
        fixture->runtime.block_on(qv::browser::shutdown_browser());
        // No browser of the profile may outlive the program.
        bool gone = false;
        // Up to 400 looks, 25 ms apart, give the processes about ten seconds to go away; the loop
        // ends at the first look that finds none.
        for (int i = 0; i < 400 && !gone; ++i) {
            gone = qv::test::processes_on_profile(qv::browser::browser_profile_dir()) == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(gone) << "a chromium of the test profile is still running";
        delete fixture;
        // With an error code the removal does not throw, so a leftover file cannot fail the run.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
};

// The variable exists for its initializer, which registers the environment before main runs the
// tests. Googletest takes ownership of the object, so nothing here deletes it.
const auto* registered = ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment);

// Blocks the test's thread until the tool's coroutine has finished on the runtime, so calls made
// one after another do not overlap.
qv::Result<json> call(const std::string& name, json arguments = json::object()) {
    return fixture->runtime.block_on(qv::browser::browser_tool(name, std::move(arguments)));
}

// A success becomes a text that holds the whole answer. A comparison with an expected error then
// fails and shows what came back instead.
std::string error_of(const qv::Result<json>& outcome) {
    return outcome ? "(no error: " + outcome->dump() + ")" : outcome.error().message();
}

std::string text_of(const qv::Result<json>& outcome) {
    if (!outcome) return "(error: " + outcome.error().message() + ")";
    return outcome->value("text", std::string("(no text)"));
}

// Blank lines inside the text are kept as empty strings, but a final line break adds none:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, so a test also notices something added at the end: the hash link's line
// would no longer match if a target were printed after it.
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& each : lines_of(text)) if (each == line) return true;
    return false;
}

// Starts a browser when none is running, which the first line of the z1 test relies on. The caller
// shares ownership of the result.
std::shared_ptr<qv::browser::Browser> current_browser() {
    return fixture->runtime.block_on(qv::browser::get_browser()).value();
}

// Asks the page directly, without the tools, so a test can check a tool's effect by a second
// route.
json evaluate(const std::string& expression) {
    auto browser = current_browser();
    return fixture->runtime.block_on(qv::browser::cdp_evaluate(browser, expression)).value();
}

TEST(ChromiumBrowser, a_new_browser_over_a_stale_profile_lock_shows_the_blank_page_hint) {
    // This has to be the first call of the program: it starts the browser over the planted lock,
    // and a page opened earlier would replace the blank one.
    auto read = call("browser_read");
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, (json{{"text", "(the browser shows a blank page: it was just started or reopened; use "
                                    "browser_open with the address you want)"},
                           {"title", ""},
                           {"url", "about:blank"}}));
}

TEST(ChromiumBrowser, reads_a_page_with_numbered_elements) {
    auto page = call("browser_open", json{{"url", fixture->server.url("/form")}});
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ((*page)["title"], "Form page");
    EXPECT_EQ((*page)["url"], fixture->server.url("/form"));
    const std::string text = (*page)["text"];
    // Here the blank line follows the address directly; on the long and tall pages a page-size
    // line is part of the reading's head.
    EXPECT_TRUE(text.starts_with("Form page\n" + fixture->server.url("/form") + "\n\n")) << text;
    for (const std::string line : {
             "\n## Intro", // the heading's line begins with its blank line
         }) {
        EXPECT_NE(text.find(line + "\nIntro\n"), std::string::npos) << text;
    }
    // The source has a run of spaces and a line break between these words; the reading turns each
    // run of white space into one space.
    EXPECT_TRUE(has_line(text, "Some plain text.")) << text;
    EXPECT_TRUE(has_line(text, "[1] link \"Other page\" → /other")) << text;
    EXPECT_TRUE(has_line(text, "[2] link \"Hash link\"")) << text;
    EXPECT_TRUE(has_line(text, "[3] button \"Press me\"")) << text;
    EXPECT_TRUE(has_line(text, "Not yet")) << text;
    EXPECT_TRUE(has_line(text, "[4] input:text (Your name)")) << text;
    EXPECT_TRUE(has_line(text, "[5] textarea (Notes) value=\"old notes\"")) << text;
    // The page gives this field a value, and the exact match makes sure that the reading leaves it
    // out of the line.
    EXPECT_TRUE(has_line(text, "[6] input:password (Pass)")) << text;
    EXPECT_TRUE(has_line(text, "[7] input:checkbox (Agree) value=\"yes\" checked")) << text;
    // Builds "City 1 | City 2 | … | City 25". The line must end there, so a 26th option or a note
    // after the list would fail the test.
    std::string options;
    for (int i = 1; i <= 25; ++i) options += (i > 1 ? " | " : "") + std::string("City ") + std::to_string(i);
    bool select_seen = false;
    for (const auto& line : lines_of(text)) {
        if (!line.starts_with("[8] select ")) continue;
        select_seen = true;
        EXPECT_TRUE(line.ends_with(" (City) = \"City 1\" options: " + options)) << line;
    }
    EXPECT_TRUE(select_seen) << text;
    EXPECT_TRUE(has_line(text, "[9] input:text (Search)")) << text;
    // Both wrappers have no width, but this one lets its content overflow and the link can be
    // seen. The other one clips its link, which therefore gets no line and uses up no number: the
    // next link is [11].
    EXPECT_TRUE(has_line(text, "[10] link \"Zero width\" → /zero")) << text;
    EXPECT_EQ(text.find("Hidden link"), std::string::npos) << text;
    EXPECT_TRUE(has_line(text, "[11] link \"Script link\"")) << text;
    // A button inside a link is listed as well as the link, each under its own number.
    EXPECT_TRUE(has_line(text, "[12] link \"Inner button\" → /wrap")) << text;
    EXPECT_TRUE(has_line(text, "[13] button \"Inner button\"")) << text;
    EXPECT_EQ(text.find("more text was cut"), std::string::npos);
}

TEST(ChromiumBrowser, clicks_types_picks_and_refuses_what_it_cannot_do) {
    ASSERT_TRUE(call("browser_open", json{{"url", fixture->server.url("/form")}}));

    // The answer to a click is a new reading of the page, so the text set by the button's handler
    // already appears in it.
    auto clicked = call("browser_click", json{{"ref", 3}});
    EXPECT_TRUE(has_line(text_of(clicked), "Clicked!")) << text_of(clicked);

    // The first call replaces the field's content and the second adds to it with its leading space
    // kept, which gives the "Ada Lovelace" read back further down.
    EXPECT_EQ(text_of(call("browser_type", json{{"ref", 4}, {"text", "Ada"}})), "typed into [4]");
    EXPECT_EQ(text_of(call("browser_type", json{{"ref", 4}, {"text", " Lovelace"}, {"append", true}})), "typed into [4]");
    EXPECT_EQ(text_of(call("browser_type", json{{"ref", 5}, {"text", "new\nnotes"}})), "typed into [5]");
    EXPECT_EQ(evaluate("document.querySelector('textarea').value"), "new\nnotes");
    // Part of an option's text in another case is enough to find it, and the search goes beyond
    // the 25 printed options.
    EXPECT_EQ(text_of(call("browser_type", json{{"ref", 8}, {"text", "paris"}})), "picked Paris (France)");
    EXPECT_EQ(error_of(call("browser_type", json{{"ref", 8}, {"text", "Nowhere"}})),
              "no option named \"Nowhere\" in [8]; browser_read lists its options");
    EXPECT_EQ(error_of(call("browser_click", json{{"ref", 8}})),
              "[8] is a drop-down list: use browser_type with the option's text instead of clicking it");

    auto read = call("browser_read");
    const std::string text = text_of(read);
    EXPECT_TRUE(has_line(text, "[4] input:text (Your name) value=\"Ada Lovelace\"")) << text;
    bool picked = false;
    for (const auto& line : lines_of(text)) picked |= line.starts_with("[8] select ") && line.find(" = \"Paris (France)\" ") != std::string::npos;
    EXPECT_TRUE(picked) << text;

    // An empty text clears the field.
    EXPECT_EQ(text_of(call("browser_type", json{{"ref", 4}})), "typed into [4]");
    EXPECT_EQ(evaluate("document.getElementById('name').value"), "");

    // Element 3 exists, yet 3.0 and "3" are refused like a negative number or null: the reference
    // must be a whole number in JSON's own type.
    for (const json& ref : {json(3.0), json("3"), json(-1), json()}) {
        EXPECT_EQ(error_of(call("browser_click", json{{"ref", ref}})), "ref (the element's number from browser_read) is required");
    }
    // Zero has the right type and passes that check, but numbering starts at 1, so it fails at the
    // lookup with the other message.
    EXPECT_EQ(error_of(call("browser_click", json{{"ref", 0}})),
              "there is no element [0] on the page now; call browser_read again and use its numbers");
    EXPECT_EQ(error_of(call("browser_type", json{{"ref", 999}, {"text", "x"}})),
              "there is no element [999] on the page now; call browser_read again and use its numbers");

    // Enter in the form's field submits it: the answer is the next page's reading.
    auto sent = call("browser_type", json{{"ref", 9}, {"text", "hello there"}, {"enter", true}});
    ASSERT_TRUE(sent) << error_of(sent);
    EXPECT_EQ((*sent)["title"], "Done page");
    // The form sends its field by GET, where a space is written as a plus sign.
    EXPECT_EQ((*sent)["url"], fixture->server.url("/done?q=hello+there"));
    // The numbers of the old page went with it.
    EXPECT_EQ(error_of(call("browser_click", json{{"ref", 3}})),
              "there is no element [3] on the page now; call browser_read again and use its numbers");
}

TEST(ChromiumBrowser, open_checks_its_address_and_reports_navigation_errors) {
    // Blanks are trimmed before the check, and an address that is not a string counts as missing.
    EXPECT_EQ(error_of(call("browser_open", json{{"url", "   "}})), "url is required");
    EXPECT_EQ(error_of(call("browser_open", json{{"url", 7}})), "url is required");
    EXPECT_EQ(error_of(call("browser_open", json{{"url", "ftp://example.org/"}})), "only http, https and file links can be opened");
    // The scheme is compared with its case, so capital letters are refused too.
    EXPECT_EQ(error_of(call("browser_open", json{{"url", "HTTP://example.org/"}})), "only http, https and file links can be opened");
    // A port nobody listens on: one the system handed out and that was closed again.
    std::string closed;
    {
        // The server lives only in this block. Its address is copied out before the destructor
        // gives the port back.
        qv::test::PageServer gone({});
        closed = gone.url("/");
    }
    EXPECT_EQ(error_of(call("browser_open", json{{"url", closed}})), "could not open " + closed + ": net::ERR_CONNECTION_REFUSED");
    EXPECT_EQ(error_of(call("browser_zoom")), "unknown browser tool browser_zoom");
    // A file address opens too.
    const auto file = fs::temp_directory_path() / ("qv-browser-page-" + std::to_string(::getpid()) + ".html");
    { std::ofstream(file) << "<title>From a file</title><p>Local text"; }
    // The path is absolute and brings its own slash, which makes three after "file:". The stream
    // was a temporary, so the file is already written and closed.
    auto local = call("browser_open", json{{"url", "file://" + file.string()}});
    fs::remove(file);
    // On failure the error text takes the title's place, so the test's output shows the reason.
    EXPECT_EQ(local ? (*local)["title"] : json(error_of(local)), "From a file");
}

TEST(ChromiumBrowser, a_page_that_never_finishes_loading_ends_the_wait_at_its_limit) {
    auto page = call("browser_open", json{{"url", fixture->server.url("/never")}});
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ((*page)["title"], "Never");
    // The call succeeded while the document was still loading, which shows that the time limit
    // ended the wait and not the end of the load.
    EXPECT_EQ(evaluate("document.readyState"), "loading");
}

TEST(ChromiumBrowser, long_pages_are_read_within_every_bound) {
    auto page = call("browser_open", json{{"url", fixture->server.url("/long")}});
    ASSERT_TRUE(page) << error_of(page);
    const std::string text = (*page)["text"];
    const std::string more = "\n(… more text was cut; scroll or search within the page)";
    ASSERT_TRUE(text.ends_with(more)) << text.substr(text.size() - 200);
    const auto lines = lines_of(text.substr(0, text.size() - more.size()));
    // Adds up the bytes of the lines after the head, plus one for each line break, to compare with
    // the total limit.
    std::size_t listed = 0;
    // After the title, the address, the page-size line and the blank line.
    for (std::size_t i = 4; i < lines.size(); ++i) {
        const auto& line = lines[i];
        listed += line.size() + 1;
        if (line.starts_with("# ")) EXPECT_EQ(line, "# " + std::string(200, 'H'));
        else if (line.starts_with("[")) {
            if (line.find("link") != std::string::npos)
                EXPECT_TRUE(line.ends_with("\"" + std::string(80, 'L') + "\" → /" + std::string(79, 'p'))) << line;
            else
                EXPECT_TRUE(line.ends_with("value=\"" + std::string(60, 'v') + "\"")) << line;
        } else if (!line.empty()) {
            EXPECT_EQ(line.size(), 300u) << line;
        }
    }
    // The allowance of 400 is larger than one paragraph line with its break, 301 bytes, so the cut
    // may fall on either side of a line.
    EXPECT_GE(listed, 12000u - 400);
    EXPECT_LE(listed, 12000u + 400);

    auto many = call("browser_open", json{{"url", fixture->server.url("/many")}});
    ASSERT_TRUE(many) << error_of(many);
    const std::string many_text = (*many)["text"];
    EXPECT_TRUE(many_text.ends_with(more));
    EXPECT_LT(many_text.size(), 12000u + 400);
    EXPECT_TRUE(has_line(many_text, "[1] button \"item 1\"")) << many_text.substr(0, 300);
}

TEST(ChromiumBrowser, scrolling_reads_the_page_size_line) {
    ASSERT_TRUE(call("browser_open", json{{"url", fixture->server.url("/tall")}}));
    // The direction is compared with its case, but blanks around it are trimmed, as the next call
    // shows.
    EXPECT_EQ(error_of(call("browser_read", json{{"scroll", "Down"}})), "scroll must be down, up, top or bottom, not Down");
    auto bottom = call("browser_read", json{{"scroll", " bottom "}});
    // The window's height depends on the browser, so the expected line is worked out from it: at
    // 600 pixels, 3000 / 600 gives "5.0 screens tall".
    const double inner = evaluate("innerHeight").get<double>();
    char expected[96];
    std::snprintf(expected, sizeof expected, "(page is %.1f screens tall; at 100%%)", 3000 / inner);
    EXPECT_TRUE(has_line(text_of(bottom), expected)) << text_of(bottom);
    // A scroll value that is not a string is ignored. The page stays where the last call left it,
    // so the line still says 100%.
    auto unscrolled = call("browser_read", json{{"scroll", 5}});
    EXPECT_TRUE(has_line(text_of(unscrolled), expected)) << text_of(unscrolled);
    auto top = call("browser_read", json{{"scroll", "top"}});
    std::snprintf(expected, sizeof expected, "(page is %.1f screens tall; at 0%%)", 3000 / inner);
    EXPECT_TRUE(has_line(text_of(top), expected)) << text_of(top);
}

// The width and height in a JPEG's frame header.
std::optional<std::pair<int, int>> jpeg_size(const std::string& bytes) {
    // The start and end markers must both be there, so a picture cut short is refused. The length
    // test comes first because the end is found by subtracting 2 from the size.
    if (bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0 || bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) return std::nullopt;
    std::size_t at = 2;
    // The furthest byte read below is at + 8, so this bound keeps each read inside the data.
    while (at + 9 < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        // The length has its high byte first: 00 10 is 16. The casts matter where char is signed,
        // as a byte of 0xFF would otherwise become -1.
        const auto length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        if (marker >= 0xC0 && marker <= 0xC3) {
            // After the marker and the length comes one byte of sample precision, then the height
            // and then the width; the pair is returned the other way round.
            const int height = (static_cast<unsigned char>(bytes[at + 5]) << 8) | static_cast<unsigned char>(bytes[at + 6]);
            const int width = (static_cast<unsigned char>(bytes[at + 7]) << 8) | static_cast<unsigned char>(bytes[at + 8]);
            return std::pair{width, height};
        }
        // A segment's length counts its own two bytes but not the marker's two. With a length of
        // 16, a segment at 2 is followed by one at 20.
        at += 2 + static_cast<std::size_t>(length);
    }
    return std::nullopt;
}

TEST(ChromiumBrowser, a_screenshot_is_the_browsers_jpeg_of_the_viewport) {
    ASSERT_TRUE(call("browser_open", json{{"url", fixture->server.url("/form")}}));
    auto shot = call("browser_screenshot");
    ASSERT_TRUE(shot) << error_of(shot);
    EXPECT_EQ((*shot)["media_type"], "image/jpeg");
    EXPECT_EQ(shot->size(), 2u);
    const std::string encoded = (*shot)["base64"];
    // decoded_size is an upper bound that ignores padding: "QQ==" gets room for 3 bytes but holds
    // 1. The string is cut to the count that decode reports, or stray zero bytes would hide the
    // JPEG's end marker.
    std::string bytes(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
    bytes.resize(boost::beast::detail::base64::decode(bytes.data(), encoded.data(), encoded.size()).first);
    const auto size = jpeg_size(bytes);
    ASSERT_TRUE(size) << "not a JPEG";
    // The page measures its window in CSS pixels and the picture has device pixels, so the sizes
    // match only after multiplying by this ratio.
    const double scale = evaluate("devicePixelRatio").get<double>();
    EXPECT_EQ(size->first, static_cast<int>(evaluate("innerWidth").get<double>() * scale));
    EXPECT_EQ(size->second, static_cast<int>(evaluate("innerHeight").get<double>() * scale));
}

// From here on the browser is closed, left or killed: these come last.

// Lets go of the recorded browser without stopping it, as a run of the program that ended
// without its exit step would.
boost::asio::awaitable<void> forget_browser() {
    auto& slot = qv::browser::browser_slot();
    (void)co_await slot.lock.lock();
    qv::runtime::AsyncMutex::Guard guard(slot.lock);
    {
        // This mutex belongs to the browser object, so the inner block releases it before the slot
        // lets go of that object. The child is detached before its handle is dropped, so that
        // dropping it leaves the process running.
        std::lock_guard lock(slot.browser->child_mutex);
        slot.browser->child->detach();
        slot.browser->child.reset();
    }
    slot.browser.reset();
}

TEST(ChromiumBrowser, z0_a_browser_left_running_on_the_profile_is_reconnected_and_closed_by_its_id) {
    ASSERT_TRUE(call("browser_open", json{{"url", fixture->server.url("/other")}}));
    const auto pid = current_browser()->pid;
    fixture->runtime.block_on(forget_browser());
    // The slot is empty now, so this call has to find the running browser through the profile. The
    // title "Other" and the unchanged id show that no new one was started.
    auto read = call("browser_read");
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ((*read)["title"], "Other");
    auto browser = current_browser();
    EXPECT_EQ(browser->pid, pid);
    // A reconnected browser has no child handle, so closing it must work through its process id.
    EXPECT_FALSE(browser->child.has_value());
    browser.reset();
    EXPECT_EQ(text_of(call("browser_close")), "browser closed");
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        // Signal 0 sends nothing and only asks whether the process exists. The second condition
        // covers helper processes that could outlast the main one.
        gone = ::kill(static_cast<pid_t>(pid), 0) != 0 &&
               qv::test::processes_on_profile(qv::browser::browser_profile_dir()) == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "the reconnected browser or a helper of it still runs";
}

TEST(ChromiumBrowser, z1_close_stops_the_browser_and_the_next_call_starts_afresh) {
    // The test before this one closed the browser, so this starts another.
    const auto old_pid = current_browser()->pid;
    ASSERT_NE(old_pid, 0u);
    EXPECT_EQ(text_of(call("browser_close")), "browser closed");
    EXPECT_EQ(text_of(call("browser_close")), "browser closed");
    // Two calls that arrive together while no browser runs start one browser.
    std::promise<qv::Result<json>> first, second;
    // Both calls are handed to the runtime before either answer is awaited. The handler captures
    // the pointer by value, because the loop variable is gone by the time it runs.
    for (auto* answer : {&first, &second}) {
        boost::asio::co_spawn(fixture->runtime.executor(), qv::browser::browser_tool("browser_read", json::object()),
                              [answer](std::exception_ptr, qv::Result<json> outcome) { answer->set_value(std::move(outcome)); });
    }
    // Each get waits for its call. Equal texts alone would not rule out two browsers, so the
    // processes are counted next.
    EXPECT_EQ(text_of(first.get_future().get()), text_of(second.get_future().get()));
    EXPECT_EQ(qv::browser::list_processes().size(), 1u);
    auto page = call("browser_open", json{{"url", fixture->server.url("/other")}});
    ASSERT_TRUE(page) << error_of(page);
    EXPECT_EQ((*page)["title"], "Other");
    EXPECT_NE(current_browser()->pid, old_pid);
    const auto running = qv::browser::list_processes();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, current_browser()->pid);
}

TEST(ChromiumBrowser, z2_a_browser_killed_mid_call_fails_that_call_and_the_next_call_recovers) {
    auto browser = current_browser();
    // A script that never ends keeps one command waiting while the browser is killed.
    std::promise<qv::Result<json>> waiting;
    // The future is taken before the call starts and waited on after the kill, when the pending
    // command must end with an error.
    auto answer = waiting.get_future();
    boost::asio::co_spawn(fixture->runtime.executor(),
                          qv::browser::cdp_evaluate(browser, "new Promise(() => {})"),
                          [&waiting](std::exception_ptr, qv::Result<json> outcome) { waiting.set_value(std::move(outcome)); });
    // The command is in flight once the browser has it; a round trip after it proves that.
    ASSERT_TRUE(fixture->runtime.block_on(qv::browser::cdp_evaluate(browser, "1")));
    ::kill(static_cast<pid_t>(browser->pid), SIGKILL);
    auto outcome = answer.get();
    EXPECT_EQ(error_of(outcome), "the browser was closed");
    browser.reset();

    // The blank page shows that this is a new browser, since the one that was killed had another
    // page open.
    auto read = call("browser_read");
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ((*read)["url"], "about:blank");
    auto page = call("browser_open", json{{"url", fixture->server.url("/other")}});
    EXPECT_EQ(page ? (*page)["title"] : json(error_of(page)), "Other");
}

} // namespace
