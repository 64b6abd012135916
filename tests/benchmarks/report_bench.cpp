// 200 report posts to the HTTPS receiver through the report's sender, next to the same 200 posts
// made by curl against the same receiver: both in one process for all 200 posts, each post on a
// connection of its own (the receiver closes every connection) with a full handshake, the server
// certificate checked against the same test authority.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <cpprest/json.h>

#include "https_receiver.h"
#include "reporting/report_text.h"
#include "reporting/system_helper.h"
#include "support/child_process.h"

namespace {

constexpr int kPosts = 200;

using ReportUpdate::toStringT;

// A document of the size and shape of a cloning report.
web::json::value reportDocument()
{
    web::json::value document = web::json::value::object(false);
    document[U("guid")] = web::json::value::string(toStringT(L"8f14e45f-ceea-467a-9575-0d4b7c1a2f3e"));
    web::json::value os = web::json::value::object(false);
    os[U("name")] = web::json::value::string(toStringT(L"Windows-server"));
    os[U("version")] = web::json::value::string(toStringT(L"10.0.17763"));
    os[U("arch")] = web::json::value::string(toStringT(L"x86_64"));
    document[U("os")] = os;
    web::json::value vm = web::json::value::object(false);
    vm[U("vm")] = web::json::value::string(toStringT(L"kvm"));
    document[U("virtualization")] = vm;
    document[U("version_to")] = web::json::value::string(toStringT(L"18.0.61"));
    document[U("timestamp")] = web::json::value::string(toStringT(L"2026-12-17T08:44:01.1234567Z"));
    document[U("length")] = web::json::value::number(int64_t(642));
    document[U("rc")] = web::json::value::number(int64_t(0));
    return document;
}

void BM_ReportSender(benchmark::State& state)
{
    reporttest::HttpsReceiver receiver({200, "{\"id\":42}", "application/json"});
    const web::uri base(toStringT(wstr(receiver.url(), CP_UTF8)));
    const web::uri path(toStringT(L"/report/v1/clone/ok"));
    const web::json::value document = reportDocument();
    const ReportUpdate::SystemHelper helper;
    for (auto _ : state)
        for (int i = 0; i < kPosts; ++i)
            benchmark::DoNotOptimize(helper.sendRequest(base, path, L"203.0.113.9", document));
    state.counters["posts"] = kPosts;
}

void BM_Curl(benchmark::State& state)
{
    reporttest::HttpsReceiver receiver({200, "{\"id\":42}", "application/json"});
    testsupport::TempDir dir;
    const std::string body = dir.path() + "/report.json";
    std::ofstream(body, std::ios::binary) << cstr(ReportUpdate::fromStringT(reportDocument().serialize()), CP_UTF8);
    // Without --no-sessionid curl resumes the receiver's TLS sessions and skips the certificate
    // exchange and check on every connection after the first, which the sender never does.
    std::vector<std::string> arguments = {"--silent",
                                          "--show-error",
                                          "--fail",
                                          "--noproxy",
                                          "*",
                                          "--no-sessionid",
                                          "--cacert",
                                          reporttest::certificates().trustedAuthority,
                                          "-H",
                                          "Content-Type: application/json",
                                          "-H",
                                          "X-Forwarded-For: 203.0.113.9",
                                          "--data-binary",
                                          "@" + body};
    for (int i = 0; i < kPosts; ++i)
        arguments.insert(arguments.end(), {"-o", "/dev/null", receiver.url() + "/report/v1/clone/ok"});
    for (auto _ : state)
        if (testsupport::runProgram("/usr/bin/curl", arguments) != 0)
            state.SkipWithError("curl failed");
    state.counters["posts"] = kPosts;
}

// What the HTTP client does for every connection before the handshake: a new TLS context with
// OpenSSL's default trust store loaded into it (here the test authority alone).
void BM_TlsContextPerConnection(benchmark::State& state)
{
    reporttest::certificates();
    for (auto _ : state)
        for (int i = 0; i < kPosts; ++i) {
            boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
            context.set_default_verify_paths();
            benchmark::DoNotOptimize(context.native_handle());
        }
    state.counters["posts"] = kPosts;
}

BENCHMARK(BM_ReportSender)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsContextPerConnection)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
