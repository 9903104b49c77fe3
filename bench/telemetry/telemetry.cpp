// Telemetry records: CBOR encoding of a one-record request, decoding of the service's error body,
// and the size of a record's CBOR beside its JSON request form (the dry-run form).

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <vector>

#include "common/telemetry/cbor.h"
#include "common/telemetry/payload.h"

namespace {

using namespace keystead::telemetry;

// One record with fixed content, so every benchmark and main encode identical input. The
// certificate and two chain entries add 3200 bytes of DER, far more than the text fields.
TelemetryRequest sample_request() {
  AutomationRecord r;
  r.certificate_qrn = "qrn:nimbra:sgl:us-east-1:123456789012:certificate/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  r.event_time = 1765870000000;
  r.result = SuccessStatus::reloaded;
  r.certificate_der = Bytes(1200, 0x30);
  r.chain_der = std::vector<Bytes>{Bytes(1100, 0x30), Bytes(900, 0x30)};
  r.refresh_duration_milliseconds = 1834;
  r.consecutive_failures = 0;
  r.configured_certificate_count = 12;
  r.refresh_cycle_id = "cycle-20261216-0001-7";
  r.cert_index = 4;
  TelemetryRequest q{AutomationBody{{r}}};
  q.compute_id = "i-0123456789abcdef0";
  q.idempotency_key = "i-0123456789abcdef0:3f2c6c0e-5d7c-4f5e-9a55-0c1b2d3e4f50:sgl:cert_automation:17:0";
  q.compute_type = DeploymentType::Vexo;
  q.os = OsFamily::Linux;
  q.arch = CpuArch::X86_64;
  return q;
}

void BM_EncodeCbor(benchmark::State& state) {
  auto request = sample_request();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // clear keeps the vector's capacity, so after the first pass the encoder appends into memory
    // that is already allocated.
    out.clear();
    (void)build_telemetry_request(request, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Taken from the last iteration's output: the size of one encoded request holding one record.
  state.counters["bytes_per_record"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeCbor);

void BM_EncodeJson(benchmark::State& state) {
  auto request = sample_request();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)write_telemetry_request_json(request, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeJson);

void BM_DecodeErrorBody(benchmark::State& state) {
  // {"__type": "com.nimbra#ThrottlingException", "retryAfterSeconds": 5, "message": "slow down"}
  std::vector<std::uint8_t> body = {0xA3};
  // Appends a CBOR text header for the string's length, then the string's bytes.
  auto text = [&](std::string_view s) {
    write_cbor_header(body, CborMajor::Text, s.size());
    body.insert(body.end(), s.begin(), s.end());
  };
  text("__type");
  text("com.nimbra#ThrottlingException");
  text("retryAfterSeconds");
  // A small unsigned integer such as 5 fits inside the CBOR initial byte, so it needs no separate
  // header.
  body.push_back(0x05);
  text("message");
  text("slow down");
  for (auto _ : state) {
    // The body is built once above; only the decoding is timed.
    auto decoded = decode_error_body(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeErrorBody);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Encodes the same request once in each form after the benchmarks, to compute the size ratio.
  // For example, 4400 JSON bytes against 3300 CBOR bytes prints 1.333.
  auto request = sample_request();
  std::vector<std::uint8_t> cbor;
  std::string json;
  (void)build_telemetry_request(request, cbor);
  (void)write_telemetry_request_json(request, json);
  // Bytes of the JSON form over bytes of the CBOR form for the same record (above 1: CBOR is
  // smaller).
  fmt::print("ratio json_over_cbor_bytes {:.3f}\n",
             static_cast<double>(json.size()) / static_cast<double>(cbor.size()));
  benchmark::Shutdown();
  return 0;
}
