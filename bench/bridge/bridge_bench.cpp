// Command-bridge benchmark: the shell as the real app builds it, plus three
// commands only this program knows, and a page script that times calls and a
// channel from inside the real web client's page. The figures come back to
// the shell with `bench_done` and go to stdout as one line of JSON after the
// word "bridge-report"; bench/bridge/bridge.sh reads and prints them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/commands.h"
#include "lib/context_thread.h"
#include "lib/embedded.h"
#include "lib/states.h"
#include "platform/services/dialog.h"
#include "platform/services/opener.h"
#include "platform/services/sql.h"
#include "platform/services/store.h"
#include "platform/services/window_state.h"

namespace {

using platform::Json;

// Runs in the page at document start. The bridge object appears only once the
// app's module has run, and the page is left to finish loading first so its
// own start-up calls do not land in the middle of the timings.
constexpr const char* kPageScript = R"JS(
(() => {
  const SMALL_WARMUP = 100, SMALL_CALLS = 2000;
  const BIG_LENGTH = 1000000, BIG_CALLS = 20;
  const STREAM_COUNT = 10000;

  const sorted = (xs) => [...xs].sort((a, b) => a - b);
  const median = (xs) => {
    const s = sorted(xs), n = s.length;
    return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  };
  const percentile = (xs, p) => { const s = sorted(xs); return s[Math.max(0, Math.ceil(p * s.length) - 1)]; };

  // The page's clock may tick in whole milliseconds, longer than a small call
  // takes, so its per-call times are whole ticks; the shell also times these
  // calls by its own clock, from one call's arrival to the next one's.
  function clockTick() {
    const ticks = [];
    for (let i = 0; i < 20; i++) {
      const a = performance.now();
      let b = a;
      while (b === a) b = performance.now();
      ticks.push(b - a);
    }
    return median(ticks);
  }

  async function smallCalls(invoke) {
    let wrong = 0;
    const call = async () => {
      const r = await invoke('bench_echo', { value: { a: 1 } });
      if (!r || r.a !== 1) wrong++;
    };
    for (let i = 0; i < SMALL_WARMUP; i++) await call();
    const times = [];
    const start = performance.now();
    for (let i = 0; i < SMALL_CALLS; i++) {
      const t = performance.now();
      await call();
      times.push(performance.now() - t);
    }
    const mean = (performance.now() - start) / SMALL_CALLS;
    // The shell finds these calls among its bench_echo arrivals by position.
    return { first_call: SMALL_WARMUP, calls: SMALL_CALLS, mean_ms: mean, median_ms: median(times),
             p99_ms: percentile(times, 0.99), max_ms: Math.max(...times), wrong };
  }

  async function bigCalls(invoke) {
    // Varied text, so nothing along the way can get away with a run of one character.
    const piece = 'The quick brown fox jumps over the lazy dog 0123456789. ';
    const big = piece.repeat(Math.ceil(BIG_LENGTH / piece.length)).slice(0, BIG_LENGTH);
    let wrong = 0;
    await invoke('bench_echo', { value: big });
    const first = SMALL_WARMUP + SMALL_CALLS + 1;
    const times = [];
    for (let i = 0; i < BIG_CALLS; i++) {
      const t = performance.now();
      const r = await invoke('bench_echo', { value: big });
      times.push(performance.now() - t);
      if (r !== big) wrong++;
    }
    return { first_call: first, calls: BIG_CALLS, length: BIG_LENGTH, median_ms: median(times), min_ms: Math.min(...times),
             max_ms: Math.max(...times), wrong };
  }

  async function stream(invoke, Channel) {
    let received = 0, inOrder = true, firstAt = null, closedAt = null;
    let closed;
    const whenClosed = new Promise((resolve) => { closed = resolve; });
    const channel = new Channel((message) => {
      if (firstAt === null) firstAt = performance.now();
      if (!message || message.i !== received) inOrder = false;
      received++;
    });
    channel.onclose = () => { closedAt = performance.now(); closed(); };
    const start = performance.now();
    const answer = await invoke('bench_stream', { count: STREAM_COUNT, onEvent: channel });
    const answeredAt = performance.now();
    await whenClosed;
    const closeMs = closedAt - start;
    return {
      count: STREAM_COUNT, received, in_order: inOrder, answer,
      // The shell answers only after the end mark, so the page must see it close first.
      closed_before_answer: closedAt <= answeredAt,
      ok: received === STREAM_COUNT && inOrder && answer === STREAM_COUNT && closedAt <= answeredAt,
      first_message_ms: firstAt === null ? null : firstAt - start,
      close_ms: closeMs, answer_ms: answeredAt - start,
      messages_per_second: STREAM_COUNT / (closeMs / 1000),
    };
  }

  // The page's own share of a channel: the same frames handed to the bridge
  // without the shell, once as calls and once as one script each, the way the
  // shell delivers them.
  function pageOnly(Channel, asScripts) {
    const { receive } = window.__TAVELO__;
    let received = 0, closedAt = null;
    const channel = new Channel(() => { received++; });
    channel.onclose = () => { closedAt = performance.now(); };
    const start = performance.now();
    for (let i = 0; i <= STREAM_COUNT; i++) {
      const frame = i < STREAM_COUNT ? { kind: 'channel', id: channel.id, index: i, message: { i } }
                                     : { kind: 'channel', id: channel.id, index: i, end: true };
      if (asScripts) (0, eval)('window.__TAVELO__ && window.__TAVELO__.receive(' + JSON.stringify(frame) + ')');
      else receive(frame);
    }
    return { ms: (closedAt ?? performance.now()) - start, received };
  }

  async function run() {
    const { invoke, Channel } = window.__TAVELO__;
    const report = {};
    try {
      report.clock_tick_ms = clockTick();
      report.small = await smallCalls(invoke);
      report.big = await bigCalls(invoke);
      report.stream = await stream(invoke, Channel);
      report.page_only = { calls: pageOnly(Channel, false), scripts: pageOnly(Channel, true) };
    } catch (failure) {
      report.error = String(failure && failure.stack ? failure.stack : failure);
    }
    await invoke('bench_done', { report });
  }

  const wait = () => {
    if (window.__TAVELO__ && document.readyState === 'complete') run();
    else setTimeout(wait, 20);
  };
  wait();
})();
)JS";

platform::App* g_app = nullptr;
bool g_reported = false;

using Clock = std::chrono::steady_clock;

// Where a channel's time goes on the shell's side, to tell it apart from the
// page's: when the call arrived, when the worker had queued every frame, when
// the main loop handed the last one to the page, and the main loop's time
// spent in handing frames over.
struct StreamTiming {
  Clock::time_point arrived;
  std::atomic<Clock::time_point> queued;
  Clock::time_point last_frame;
  std::uint64_t frames = 0;
  Clock::duration in_sink{0};
};
StreamTiming g_stream;

// When each bench_echo call reached the shell, in order of arrival, and how
// long its answer took to hand back on the main thread.
std::vector<Clock::time_point> g_echo_arrivals;
std::vector<double> g_echo_resolve_ms;

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void stream(platform::Invoke& call) {
  const auto count = call.args.find("count");
  const auto on_event = call.args.find("onEvent");
  if (count == call.args.end() || !count->is_number_unsigned()) return call.reply->reject("count: expected a number");
  const auto id = on_event != call.args.end() && on_event->is_string()
                      ? platform::Channel::parse(on_event->get<std::string>())
                      : std::nullopt;
  if (!id) return call.reply->reject("onEvent: expected a channel");

  g_stream.arrived = Clock::now();
  platform::PageSink sink = [page = call.sink](const Json& message) {
    const auto start = Clock::now();
    page(message);
    g_stream.last_frame = Clock::now();
    g_stream.in_sink += g_stream.last_frame - start;
    ++g_stream.frames;
  };
  auto channel = std::make_shared<platform::Channel>(*id, call.runtime, std::move(sink));
  call.runtime.spawn([channel = std::move(channel), n = count->get<std::uint64_t>(), reply = call.reply,
                      runtime = call.runtime]() mutable {
    for (std::uint64_t i = 0; i < n; ++i) channel->send(Json{{"i", i}});
    // Letting go queues the end mark; the answer is queued after it.
    channel.reset();
    g_stream.queued = Clock::now();
    runtime.post_main([reply, n] { reply->resolve(n); });
  });
}

double median_of(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// The shell's view of a series of sequential bench_echo calls, found by
// position among the arrivals. A call's round trip is from its arrival to the
// next call's arrival: the answer's way to the page, the page's turn and the
// next request's way to the shell.
Json echo_series(const Json& series) {
  const auto first = series.value("first_call", std::size_t{0});
  const auto calls = series.value("calls", std::size_t{0});
  if (calls < 2 || first + calls > g_echo_arrivals.size()) return nullptr;
  std::vector<double> ms;
  for (std::size_t i = first; i + 1 < first + calls; ++i) {
    ms.push_back(ms_since(g_echo_arrivals[i], g_echo_arrivals[i + 1]));
  }
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  const std::vector<double> resolve(g_echo_resolve_ms.begin() + static_cast<std::ptrdiff_t>(first),
                                    g_echo_resolve_ms.begin() + static_cast<std::ptrdiff_t>(first + calls));
  std::sort(ms.begin(), ms.end());
  const auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1;
  return {{"intervals", ms.size()}, {"median_ms", median_of(ms)},
          {"p99_ms", ms[p99]},      {"max_ms", ms.back()},
          {"mean_ms", mean},        {"resolve_median_ms", median_of(resolve)}};
}

void done(platform::Invoke& call) {
  const auto report = call.args.find("report");
  if (report == call.args.end() || !report->is_object()) return call.reply->reject("report: expected an object");
  Json out = *report;
  out["shell"] = {{"small", out.contains("small") ? echo_series(out["small"]) : Json()},
                  {"big", out.contains("big") ? echo_series(out["big"]) : Json()},
                  {"frames", g_stream.frames},
                  {"queued_ms", ms_since(g_stream.arrived, g_stream.queued.load())},
                  {"last_frame_ms", ms_since(g_stream.arrived, g_stream.last_frame)},
                  {"in_sink_ms", std::chrono::duration<double, std::milli>(g_stream.in_sink).count()}};
  std::printf("bridge-report %s\n", out.dump().c_str());
  std::fflush(stdout);
  g_reported = true;
  call.reply->resolve(nullptr);
  g_app->quit();
}

bool bench_commands(platform::Invoke& call) {
  if (call.command == "bench_echo") {
    const auto arrived = Clock::now();
    g_echo_arrivals.push_back(arrived);
    const auto value = call.args.find("value");
    call.reply->resolve(value == call.args.end() ? Json() : *value);
    g_echo_resolve_ms.push_back(ms_since(arrived, Clock::now()));
    return true;
  }
  if (call.command == "bench_stream") {
    stream(call);
    return true;
  }
  if (call.command == "bench_done") {
    done(call);
    return true;
  }
  return false;
}

}  // namespace

// As tavelo::run builds the app, with the bench's service and commands added;
// the app's own commands stay reachable so its page starts up as usual.
int main() {
  platform::Builder builder;
  builder.service(platform::single_instance_service(tavelo::on_second_instance));
  builder.service(platform::window_state_service());
  builder.service(platform::sql_service({{"sqlite:assist.db", {}}}));
  if (!builder.manage<tavelo::AssistState>()) tavelo::fatal("state AssistState is already managed");
  if (!builder.manage<tavelo::MirrorState>()) tavelo::fatal("state MirrorState is already managed");
  builder.service(platform::opener_service(true, {"mailto:*", "tel:*", "http://*", "https://*"}));
  builder.service(platform::dialog_service());
  builder.service(platform::store_service());
  platform::Service bench;
  bench.name = "bench";
  bench.page_script = kPageScript;
  builder.service(std::move(bench));
  static tavelo::CommandContext commands;
  builder.setup(tavelo::setup_app)
      .on_window_event(tavelo::handle_window_event)
      .invoke_handler(
          [](platform::Invoke& call) { return bench_commands(call) || tavelo::invoke_commands(call, commands); });

  platform::AppContext context = tavelo::build_context_on_thread(tavelo::embedded::generate_context);
  auto app = builder.build(std::move(context));
  if (!app) tavelo::fatal("error while building the application", app.error());
  commands.mirror = &app.value()->state<tavelo::MirrorState>();
  commands.assist = &app.value()->state<tavelo::AssistState>();
  g_app = app.value().get();
  app.value()->run(tavelo::handle_run_event);
  if (!g_reported) std::fputs("bridge_bench: the page sent no report\n", stderr);
  return g_reported ? 0 : 1;
}
