// Composition speed: base64 lines, quoted-printable of ordinary text, and
// ComposeMessage with a 100 MiB attachment, whose time includes faulting in
// its fresh output buffer (measured alone by BM_FreshOutputBuffer).
//
//   taskset -c 3 build/c-bench/message/compose_bench
//
// Whole-program memory: "compose_bench --rss FILE" adds FILE as the
// attachment and writes the message once, as a run does (a regular file
// read while it is written), to a sink that drops it, then exits; run it
// under /usr/bin/time -v and read "Maximum resident set size".

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "message/compose.hpp"
#include "message/mime.hpp"

namespace pelrin {
namespace {

constexpr std::size_t kFileSize = 100u << 20;

const std::string& RandomBytes() {
  static const std::string bytes = [] {
    std::string s(kFileSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return bytes;
}

// Ordinary text: words and punctuation in lines of 50 to 90 characters, an
// accented letter now and then, a blank line between paragraphs.
const std::string& OrdinaryText() {
  static const std::string text = [] {
    const char* words[] = {"the",     "report", "for",  "December", "shows", "that",
                           "sales",   "rose",   "by",   "12%",      "while", "costs",
                           "fell;",   "see",    "page", "4,",       "café",  "naïve",
                           "(draft)", "and",    "a",    "summary."};
    std::mt19937 rng(7);
    std::string s;
    s.reserve(32u << 20);
    std::size_t line = 0;
    while (s.size() < (32u << 20)) {
      const char* w = words[rng() % std::size(words)];
      s += w;
      line += std::strlen(w);
      if (line > 50 + rng() % 40) {
        s += rng() % 8 == 0 ? "\n\n" : "\n";
        line = 0;
      } else {
        s += ' ';
        ++line;
      }
    }
    return s;
  }();
  return text;
}

ComposeEnv BenchEnv() {
  ComposeEnv env = SystemComposeEnv();
  env.host_name = [] { return std::optional<std::string>("bench.example"); };
  return env;
}

void BM_Base64Lines(benchmark::State& state) {
  const std::string& in = RandomBytes();
  std::string out;
  out.reserve(Base64LinesSize(in.size()));
  for (auto _ : state) {
    out.clear();
    StringSink sink(out);
    WriteBase64Lines(sink, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Base64Lines)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintable(benchmark::State& state) {
  const std::string& in = OrdinaryText();
  std::string out;
  out.reserve(in.size() * 2);
  for (auto _ : state) {
    out.clear();
    StringSink sink(out);
    QuotedPrintableWriter qp(sink);
    (void)qp.Write(in);
    (void)qp.Close();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_QuotedPrintable)->Unit(benchmark::kMillisecond);

void BM_ComposeMessage(benchmark::State& state) {
  MailMessage msg;
  msg.sender = "Ann <ann@example.com>";
  msg.recipients = {"bob@example.com", "carol@example.com"};
  msg.subject = "Monthly report";
  msg.text = "Hello,\n\nthe report is attached.\n";
  MailAttachment att;
  att.file_name = "report.pdf";
  att.media_type = "application/pdf";
  att.content = RandomBytes();
  msg.attachments.push_back(std::move(att));
  const ComposeEnv env = BenchEnv();
  for (auto _ : state) {
    Result<std::string> out = ComposeMessage(msg, env);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ComposeMessage)->Unit(benchmark::kMillisecond);

// What ComposeMessage pays the kernel before writing a byte: first touch of
// a fresh buffer of the message's size (about 137 MiB for the 100 MiB file).
void BM_FreshOutputBuffer(benchmark::State& state) {
  const std::size_t size = Base64LinesSize(kFileSize) + 4096;
  for (auto _ : state) {
    std::string out;
    out.reserve(size);
    out.resize_and_overwrite(size, [](char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; i += 4096) p[i] = 1;
      return n;
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FreshOutputBuffer)->Unit(benchmark::kMillisecond);

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Bytes written, dropped.
class CountingSink final : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    count += bytes.size();
    return {};
  }
  std::uint64_t count = 0;
};

int ComposeOnce(const char* path) {
  MailMessage msg;
  msg.sender = "ann@example.com";
  msg.recipients = {"bob@example.com"};
  msg.subject = "report";
  msg.text = "see attached\n";
  if (auto att = AddFileAttachment(msg, path); !att) {
    std::fprintf(stderr, "%s\n", att.error().text.c_str());
    return 1;
  }
  const long after_add = PeakKiB();
  Result<ComposedMessage> composed = ComposeContent(msg, SystemComposeEnv());
  if (!composed) {
    std::fprintf(stderr, "%s\n", composed.error().text.c_str());
    return 1;
  }
  CountingSink sink;
  if (Status s = composed->WriteTo(sink); !s) {
    std::fprintf(stderr, "%s\n", s.error().text.c_str());
    return 1;
  }
  std::printf(
      "message %llu bytes (%llu written); peak RSS %ld KiB after the file was added, %ld KiB "
      "after the message was written\n",
      static_cast<unsigned long long>(composed->Size()),
      static_cast<unsigned long long>(sink.count), after_add, PeakKiB());
  return 0;
}

}  // namespace
}  // namespace pelrin

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return pelrin::ComposeOnce(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
