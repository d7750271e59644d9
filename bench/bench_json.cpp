// Reading and writing the protocol's largest messages, side by side with nlohmann::json
// parsing the same bytes (and dump() writing the same values) in the same run:
//   - a 5.6 MB single-string message ("error" read, "echo" written),
//   - a structure-heavy 5 MB value (the stats of "node_stats": nested objects and arrays of
//     numbers),
//   - a device-plane request whose params hold 1 MiB of base64,
//   - record-heavy messages: a "chat_sessions" of 5,000 sessions and a "chat_history" of
//     2,000 records.
// Throughput is in bytes per second of payload; "peak/payload" is the most memory the
// operation held at once, as a multiple of the payload size.
#include "protocol/client_msg.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/rpc.hpp"
#include "protocol/server_msg.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

// Counting allocator: the live and peak bytes of the whole program.
namespace {
// Sums malloc_usable_size over the blocks now allocated. Both counters are constant-initialised
// atomics, so allocations made while other globals are being constructed, or on other threads,
// already count correctly.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Counts the usable size of a block, not the size asked for: counted_free gets only the pointer
// and must subtract exactly the figure added here. A request for zero bytes takes one, since
// operator new must return a non-null pointer.
void* counted_allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = live_bytes += malloc_usable_size(block);
    std::size_t peak = peak_bytes.load();
    // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
    // thread has stored a higher one. With `now` 900 and `peak` 800, a thread that stores 1000
    // first makes the exchange fail, `peak` becomes 1000 and nothing is overwritten.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void counted_free(void* block) {
    if (block == nullptr) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // queried. Null has returned above, as deleting null is legal.
    live_bytes -= malloc_usable_size(block);
    std::free(block);
}
} // namespace

// Replacing the global operators brings in what the standard library and nlohmann::json allocate
// through them. Memory taken straight from malloc is not counted. The new and delete forms must
// stay matched, or live_bytes would drift.
void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace {

namespace protocol = qv::protocol;

// The same seed gives the same text on every run. No character of the alphabet needs escaping in
// JSON, and `sizeof alphabet - 1` keeps the terminating null out of the draw.
std::string random_text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:-";
    std::string out(size, ' ');
    for (char& c : out) c = alphabet[random() % (sizeof alphabet - 1)];
    return out;
}

// Built on the first call and kept until exit, like the other inputs below. A caller must
// therefore fetch it before reset_peak, or the cost of building it would count as the operation's
// memory.
const std::string& string_message() {
    static const std::string text = [] {
        std::string out;
        out += R"({"t":"error","message":)";
        protocol::json::write_string(out, random_text(5'600'000, 1));
        out += "}";
        return out;
    }();
    return text;
}

const std::string& structured_value() {
    static const std::string text = [] {
        std::mt19937 random(2);
        std::uniform_real_distribution<double> real(0, 1000);
        nlohmann::json stats = nlohmann::json::object();
        std::size_t node = 0;
        std::string out;
        while (true) {
            nlohmann::json entry = nlohmann::json::object();
            entry["cpu"] = nlohmann::json::array();
            for (int i = 0; i < 16; ++i) entry["cpu"].push_back(real(random));
            entry["requests"] = nlohmann::json::array();
            for (int i = 0; i < 16; ++i) entry["requests"].push_back(static_cast<std::uint64_t>(random() % 100000));
            // The cast comes before the minus, so a draw of 7 gives -7 and not a huge unsigned
            // number. The errors run from -49 to 0 and put negative integers among the doubles and
            // unsigned values.
            entry["latency"] = {{"p50", real(random)}, {"p99", real(random)}, {"errors", -static_cast<std::int64_t>(random() % 50)}};
            stats["node" + std::to_string(node++)] = std::move(entry);
            // Writing out the whole value to learn its size is costly, so it happens once per 64
            // nodes. The text may pass 5,000,000 bytes by up to one such batch.
            if (node % 64 == 0) {
                out = protocol::json::value_text(stats);
                if (out.size() >= 5'000'000) break;
            }
        }
        return out;
    }();
    return text;
}

const std::string& rpc_request() {
    static const std::string text = [] {
        std::string base64 = random_text(1 << 20, 3);
        // Turns the six characters outside the base64 alphabet into '+', leaving letters, digits
        // and '+' at an unchanged length of 1,048,576.
        for (char& c : base64) {
            if (c == ' ' || c == '.' || c == ',' || c == ';' || c == ':' || c == '-') c = '+';
        }
        std::string out = R"({"id":42,"method":"file/write","params":{"path":"/tmp/x","data":)";
        protocol::json::write_string(out, base64);
        out += "}}";
        return out;
    }();
    return text;
}

const std::string& chat_sessions_message() {
    static const std::string text = [] {
        std::mt19937 random(4);
        std::string out = R"({"t":"chat_sessions","sessions":[)";
        for (int i = 0; i < 5'000; ++i) {
            if (i != 0) out += ',';
            out += R"({"id":)";
            protocol::json::write_string(out, "s" + std::to_string(random()));
            out += R"(,"title":)";
            protocol::json::write_string(out, random_text(40, random()));
            out += R"(,"created_at":)" + std::to_string(1'700'000'000 + random() % 10'000'000);
            out += R"(,"updated_at":)" + std::to_string(1'700'000'000 + random() % 10'000'000);
            out += i % 7 == 0 ? R"(,"running":true)" : R"(,"running":false)";
            // The optional fields follow different periods, so neighbouring records differ in
            // shape: session 0 carries all of them, session 1 none.
            if (i % 2 == 0) out += R"(,"device":"workstation","folder":"/home/user/projects/app")";
            if (i % 5 == 0) out += R"(,"project":"Team","project_id":"p-1")";
            if (i % 3 == 0) out += R"(,"archived":true)";
            out += R"(,"on_computer":true})";
        }
        out += "]}";
        return out;
    }();
    return text;
}

const std::string& chat_history_message() {
    static const std::string text = [] {
        std::mt19937 random(5);
        static constexpr const char* kinds[] = {"user", "text", "tool", "status", "mark"};
        std::string out = R"({"t":"chat_history","session":"s1","events":[)";
        for (int i = 0; i < 2'000; ++i) {
            if (i != 0) out += ',';
            out += R"({"id":)" + std::to_string(10'000 + i);
            out += R"(,"at":)" + std::to_string(1'700'000'000 + i);
            out += R"(,"kind":")" + std::string(kinds[random() % 5]) + '"';
            out += R"(,"text":)";
            // Texts are 50 to 1,049 characters long.
            protocol::json::write_string(out, random_text(50 + random() % 1'000, random()));
            out += '}';
        }
        out += R"(],"more":true,"before":10000})";
        return out;
    }();
    return text;
}

// `before` is the live total returned by reset_peak, so the input and anything else already held
// is left out. With a payload of 5 MB, 6 MB live at the start and a peak of 16 MB, the counter
// shows 2.
void report(benchmark::State& state, std::size_t payload, std::size_t before) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
    state.counters["peak/payload"] =
        static_cast<double>(peak_bytes.load() - before) / static_cast<double>(payload);
}

// Lowers the peak to what is live now, so that an earlier benchmark's higher peak does not leak
// into this one.
std::size_t reset_peak() {
    peak_bytes = live_bytes.load();
    return live_bytes.load();
}

// --- what is measured: reading each input, and writing the two large client messages

auto read_server_message(const std::string& text) { return protocol::server_msg_from_json(text); }
auto read_rpc_request(const std::string& text) { return protocol::rpc_request_from_json(text); }
auto read_document(const std::string& text) { return protocol::json::parse_value(text); }
auto read_value(const std::string& text) { return protocol::json::read_text(text); }
// Throws on malformed text and returns a plain value without error(), which is why measure_read
// tests for that member at compile time.
auto nlohmann_parse(const std::string& text) { return nlohmann::json::parse(text); }

// `read` over `input` on every iteration; a read that fails ends the run with its error.
template <const std::string& (*input)(), auto read>
void measure_read(benchmark::State& state) {
    const std::string& text = input();
    const std::size_t before = reset_peak();
    for (auto _ : state) {
        auto result = read(text);
        if constexpr (requires { result.error().text(); }) {
            if (!result) state.SkipWithError(result.error().text().c_str());
        }
        // The result dies at the end of each pass, so its destruction is timed too and results do
        // not pile up in the peak.
        benchmark::DoNotOptimize(result);
    }
    report(state, text.size(), before);
}

// Same size and seed as string_message, so reader and writer handle the same text.
protocol::ClientMsg echo_message() { return protocol::client::Echo{random_text(5'600'000, 1)}; }
protocol::ClientMsg stats_message() {
    return protocol::client::NodeStats{nlohmann::json::parse(structured_value())};
}

template <protocol::ClientMsg (*make)()>
void measure_write(benchmark::State& state) {
    const protocol::ClientMsg message = make();
    std::string out;
    const std::size_t before = reset_peak();
    for (auto _ : state) {
        // Clearing keeps the capacity, so later passes can reuse the buffer grown in the first.
        out.clear();
        protocol::client_msg_to_json(message, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size(), before);
}

// The same text written by nlohmann's dump(), the yardstick of the writers.
template <const std::string& (*input)()>
void measure_dump(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(input());
    std::string out;
    const std::size_t before = reset_peak();
    for (auto _ : state) {
        // The previous text stays in `out` until the new one is complete, so from the second pass
        // on the peak includes both.
        out = value.dump();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size(), before);
}

} // namespace

// Variadic because the commas between template arguments would otherwise split the benchmark into
// several macro arguments.
#define QV_BENCH(name, ...) BENCHMARK(__VA_ARGS__)->Name(name)->Unit(benchmark::kMillisecond)

// The 5.6 MB string message.
QV_BENCH("read_string_message", measure_read<string_message, read_server_message>);
QV_BENCH("nlohmann_parse_string_message", measure_read<string_message, nlohmann_parse>);
QV_BENCH("write_string_message", measure_write<echo_message>);
QV_BENCH("nlohmann_dump_string_message", measure_dump<string_message>);
// The 5 MB structured value.
QV_BENCH("read_structured_document", measure_read<structured_value, read_document>);
QV_BENCH("read_structured_value", measure_read<structured_value, read_value>);
QV_BENCH("nlohmann_parse_structured_value", measure_read<structured_value, nlohmann_parse>);
QV_BENCH("write_structured_message", measure_write<stats_message>);
QV_BENCH("nlohmann_dump_structured_value", measure_dump<structured_value>);
// The request with 1 MiB of base64.
QV_BENCH("read_rpc_request", measure_read<rpc_request, read_rpc_request>);
QV_BENCH("nlohmann_parse_rpc_request", measure_read<rpc_request, nlohmann_parse>);
// Record-heavy messages; the parsed document alone tells its share of the memory from the
// records'.
QV_BENCH("read_chat_sessions", measure_read<chat_sessions_message, read_server_message>);
QV_BENCH("read_chat_sessions_document", measure_read<chat_sessions_message, read_document>);
QV_BENCH("nlohmann_parse_chat_sessions", measure_read<chat_sessions_message, nlohmann_parse>);
// Texts average about 550 characters here against 40 for a session title, so string contents weigh
// more than field handling.
QV_BENCH("read_chat_history", measure_read<chat_history_message, read_server_message>);
QV_BENCH("nlohmann_parse_chat_history", measure_read<chat_history_message, nlohmann_parse>);
