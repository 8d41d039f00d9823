// Records written through CRecordFileWriter (and so the Windows Media writer
// objects and the ASF packetiser) to a file in $ASF_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "WRecordFile/RecordFileWriter.h"

namespace {

std::string BenchFile() {
  const char* dir = std::getenv("ASF_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/asf_bench_" + std::to_string(getpid()) + ".asf";
}

wrecordfile::IRecordFileWriter* OpenWriter(const std::string& path, benchmark::State& state) {
  HRESULT hr = E_FAIL;
  auto* unk = wrecordfile::CRecordFileWriter::Create(nullptr, nullptr, &hr);
  if (!unk) {
    state.SkipWithError("cannot create the writer");
    return nullptr;
  }
  wrecordfile::IRecordFileWriter* w = nullptr;
  unk->NonDelegatingQueryInterface(wrecordfile::IID_IRecordFileWriter, reinterpret_cast<void**>(&w));
  std::vector<uint8_t> block = {22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 0, 'e', 0, 'n', 0, 'c', 0, 0, 0};
  std::u16string name(path.begin(), path.end());
  if (FAILED(w->SetStreamFormat(block.data())) || FAILED(w->SetOutputFileName(name.c_str())) ||
      FAILED(w->BeginWriting())) {
    state.SkipWithError("cannot begin the file");
    w->Release();
    return nullptr;
  }
  return w;
}

// Records of `bytes` bytes in all (type byte included), type 3.
void WriteRecords(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  const std::string path = BenchFile();
  wrecordfile::IRecordFileWriter* w = OpenWriter(path, state);
  if (!w) return;
  std::vector<uint8_t> data(bytes - 1, 0x5A);
  uint64_t time = 0;
  for (auto _ : state) {
    if (FAILED(w->WriteSampleType3(time, data.data(), DWORD(data.size())))) {
      state.SkipWithError("write failed");
      break;
    }
    time += 10000;
  }
  // Completing the file is part of the cost.
  w->EndWriting();
  w->Release();
  unlink(path.c_str());
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// Wall-clock rates: the write path includes the kernel's copy into the page
// cache. The large records write 1 GiB, the volume run_asf_bench.sh gives dd.
BENCHMARK(WriteRecords)->Arg(64)->Unit(benchmark::kNanosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(WriteRecords)->Arg(65536)->Unit(benchmark::kMicrosecond)->Iterations(16384)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
